// The process's file descriptors as a budget.
//
// A server that accepts public clients until accept() fails has nothing left for what keeps
// it alive: its own tunnels, its control connections, its admin port, a file to re-read.
// Public clients therefore draw from a budget that stops short of the limit by a reserve;
// past it they are turned away at once, while the rest of the process still finds
// descriptors.
#pragma once

#include <atomic>
#include <cstddef>

namespace tw::server {

// Raises the soft limit on open descriptors to the hard limit, and returns the soft limit in
// force afterwards (what it was, when it could not be raised).
std::size_t raiseDescriptorLimit();

// The soft limit on open descriptors.
std::size_t descriptorLimit();

class DescriptorBudget {
 public:
  // `limit` descriptors in all, of which `reserve` never go to public clients.
  DescriptorBudget(std::size_t limit, std::size_t reserve);

  // The budget for this process: its soft limit, with a reserve of an eighth of it, at
  // least 64 (and at most half of a very small limit).
  static DescriptorBudget forProcess();

  // One descriptor (or `n`) for a public client; false when that would go into the reserve.
  bool take(std::size_t n = 1);
  void give(std::size_t n = 1);

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t available() const { return limit_ - reserve_; }
  std::size_t limit() const { return limit_; }
  std::size_t reserve() const { return reserve_; }

  // Holds one descriptor of a budget while it lives.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(DescriptorBudget* b) : budget_(b) {}
    Hold(Hold&& o) noexcept : budget_(o.budget_) { o.budget_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = o.budget_;
        o.budget_ = nullptr;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }
    void reset() {
      if (budget_) budget_->give();
      budget_ = nullptr;
    }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    DescriptorBudget* budget_ = nullptr;
  };

  // A hold on one descriptor, or an empty hold when the budget is spent.
  Hold hold() { return take() ? Hold(this) : Hold(); }

 private:
  std::size_t limit_;
  std::size_t reserve_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tw::server
