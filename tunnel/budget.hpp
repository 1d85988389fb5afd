// A count of live streams shared by every tunnel of the process. Each served stream holds a
// local socket, so the streams of all relays together must leave descriptors over for the
// control plane and the relay connections: a relay that fills its own 1024 streams must not
// starve the fetch that keeps the lease alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace tw::tunnel {

class StreamBudget : public std::enable_shared_from_this<StreamBudget> {
 public:
  // One stream's share; gives it back when destroyed.
  class Token {
   public:
    explicit Token(std::shared_ptr<StreamBudget> b) : b_(std::move(b)) {}
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        release();
        b_ = std::move(o.b_);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    void release() {
      if (b_) std::exchange(b_, nullptr)->used_.fetch_sub(1, std::memory_order_acq_rel);
    }
    std::shared_ptr<StreamBudget> b_;
  };

  explicit StreamBudget(std::size_t limit) : limit_(limit) {}

  // A share if fewer than `limit` are held. Thread-safe.
  std::optional<Token> try_acquire() {
    std::size_t n = used_.load(std::memory_order_relaxed);
    do {
      if (n >= limit_) return std::nullopt;
    } while (!used_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return Token(shared_from_this());
  }

  std::size_t in_use() const { return used_.load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tw::tunnel
