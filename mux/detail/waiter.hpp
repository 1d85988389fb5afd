// Waiting and waking on the session's strand. A coroutine parks on its own timer; whoever
// changes what it waits for cancels that timer, and the coroutine re-checks its condition.
// Everything here is touched on the strand only, so no wake can slip between a check and a
// park.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/conn.hpp"
#include "mux/clock.hpp"

namespace tw::mux::detail {

namespace asio = boost::asio;

struct Waiter {
  Waiter(const asio::any_io_executor& ex, ManualClock* clock) : timer(ex), clock(clock) {}
  ~Waiter() {
    if (clock) clock->disarm(timer);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void wake() { timer.cancel(); }

  // Sleeps until woken or until the deadline (kNoDeadline: no limit). Completes without
  // allocating a coroutine frame of its own.
  auto park(TimePoint deadline) {
    arm_timer(timer, clock, deadline);
    return timer.async_wait(asio::as_tuple(asio::deferred));
  }

  asio::steady_timer timer;
  ManualClock* const clock;  // null: the steady clock
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  // Set by whoever hands this waiter something it queued for (a lock, a queue slot).
  bool granted = false;
};

// First in, first out; intrusive, so parking never allocates.
class WaiterList {
 public:
  bool empty() const { return head_ == nullptr; }

  void push_back(Waiter& w) {
    w.prev = tail_;
    w.next = nullptr;
    if (tail_)
      tail_->next = &w;
    else
      head_ = &w;
    tail_ = &w;
    w.linked = true;
  }

  void remove(Waiter& w) {
    if (!w.linked) return;
    if (w.prev)
      w.prev->next = w.next;
    else
      head_ = w.next;
    if (w.next)
      w.next->prev = w.prev;
    else
      tail_ = w.prev;
    w.prev = w.next = nullptr;
    w.linked = false;
  }

  Waiter* pop_front() {
    Waiter* w = head_;
    if (w) remove(*w);
    return w;
  }

  void wake_all() {
    for (Waiter* w = head_; w; w = w->next) w->wake();
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Keeps a waiter on a list for one park, also when the coroutine unwinds.
class Listed {
 public:
  Listed(WaiterList& l, Waiter& w) : l_(l), w_(w) { l_.push_back(w_); }
  ~Listed() { l_.remove(w_); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  WaiterList& l_;
  Waiter& w_;
};

}  // namespace tw::mux::detail
