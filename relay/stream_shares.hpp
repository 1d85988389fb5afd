// A tunnel's streams shared among its gateway's mappings.
//
// The gateway serves a bounded number of streams per tunnel, and one busy (or flooded)
// mapping could take them all: the clients of every other mapping would then be refused. So
// each mapping of the gateway is guaranteed a few streams: a mapping may take a free stream
// only while enough stay free for every other mapping to reach its guaranteed few. Beyond
// that, streams go to whoever asks first. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tw::relay {

class StreamShares : public std::enable_shared_from_this<StreamShares> {
 public:
  struct Limits {
    std::size_t streams = 1024;  // the gateway's streams per tunnel
    std::size_t kept = 64;       // guaranteed to each mapping (less when many share)
  };

  enum class Refusal { none, tunnel_full, kept_for_others };

  // One stream of a mapping, counted until the share is destroyed.
  class Share {
   public:
    Share(Share&&) noexcept = default;
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        mapping_ = o.mapping_;
      }
      return *this;
    }
    ~Share() { release(); }
    void release();

   private:
    friend class StreamShares;
    Share(std::shared_ptr<StreamShares> owner, std::int64_t mapping)
        : owner_(std::move(owner)), mapping_(mapping) {}
    std::shared_ptr<StreamShares> owner_;
    std::int64_t mapping_ = 0;
  };

  static std::shared_ptr<StreamShares> make(Limits limits) {
    return std::shared_ptr<StreamShares>(new StreamShares(limits));
  }

  // The gateway's mappings on this relay: each of them is kept its few.
  void setMappings(std::set<std::int64_t> mappings);

  // A stream for `mapping`, or why there is none (`why` may be null).
  std::optional<Share> take(std::int64_t mapping, Refusal* why = nullptr);

  std::size_t open() const;
  std::size_t open(std::int64_t mapping) const;

 private:
  explicit StreamShares(Limits limits) : limits_(limits) {}
  void give_back(std::int64_t mapping);

  const Limits limits_;
  mutable std::mutex mu_;
  std::set<std::int64_t> mappings_;
  std::map<std::int64_t, std::size_t> open_;  // streams per mapping, only those with any
  std::size_t total_ = 0;
};

}  // namespace tw::relay
