// Shares of a bounded pool of connection slots among the addresses they come from.
//
// A public listener cannot tell a stranger from a customer until the connection has
// authenticated, and a few strangers holding every slot keep everyone out. So each source
// gets a small share of the pool, and part of the pool is kept for sources that have
// authenticated before: a flood from some addresses costs their own share, never the slots
// of the others or the room kept for known gateways.
//
// A source is an IPv4 address, or the /64 of an IPv6 address (one host usually holds a whole
// /64); IPv4-mapped IPv6 addresses count as the IPv4 address they carry. Thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tw::server {

class Admission {
 public:
  struct Limits {
    std::size_t total = 64;          // slots in all
    std::size_t per_source = 8;      // slots one source may hold at once
    std::size_t reserved = 16;       // of `total`, only for sources that authenticated before
    std::size_t remembered = 16384;  // trusted sources kept, the least recent forgotten first
  };

  enum class Refusal { none, source_share, pool_full };

  // One slot, held until the ticket is destroyed or released.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Admission;
    using Key = std::array<unsigned char, 16>;
    Ticket(Admission* owner, Key key) : owner_(owner), key_(key) {}
    Admission* owner_ = nullptr;
    Key key_{};
  };

  explicit Admission(Limits limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A slot for a connection from `source`, or why there is none (`why` may be null). The
  // admission must outlive every ticket it hands out.
  std::optional<Ticket> admit(const boost::asio::ip::address& source, Refusal* why = nullptr);

  // `source` has authenticated: from now on it may use the reserved slots too.
  void trust(const boost::asio::ip::address& source);
  bool trusted(const boost::asio::ip::address& source) const;

  std::size_t held() const;
  const Limits& limits() const { return limits_; }

  // The key a source is counted under (exposed for tests).
  static Ticket::Key sourceKey(const boost::asio::ip::address& a);

 private:
  struct KeyHash {
    std::size_t operator()(const Ticket::Key& k) const noexcept;
  };
  void give_back(const Ticket::Key& key);

  const Limits limits_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::unordered_map<Ticket::Key, std::size_t, KeyHash> by_source_;
  // Most recently trusted first; the map points into the list.
  std::list<Ticket::Key> recent_;
  std::unordered_map<Ticket::Key, std::list<Ticket::Key>::iterator, KeyHash> trusted_;
};

}  // namespace tw::server
