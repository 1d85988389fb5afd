// One-shot events that any number of coroutines can await, on any executor, also after
// the event was set. They back the done signals and the cancellation scopes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>

namespace tw {

namespace asio = boost::asio;

class Event {
 public:
  explicit Event(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Idempotent and thread-safe. A waiter may see the event set and free it while set() is
  // still waking the others, so set() holds the state itself until it returns.
  void set() {
    std::shared_ptr<State> s = state_;
    if (!s->set.exchange(true, std::memory_order_acq_rel)) s->channel.close();
  }

  bool is_set() const { return state_->set.load(std::memory_order_acquire); }

  // Completes once the event is set. A wait that is itself cancelled (for example the
  // losing side of `a || b`) completes early; callers that care re-check is_set().
  asio::awaitable<void> wait() {
    if (is_set()) co_return;
    // The frame holds the state too: a waiter woken by set() finishes with the channel
    // even when its owner frees the event as soon as it is set.
    std::shared_ptr<State> s = state_;
    co_await s->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : channel(std::move(ex), 0) {}
    std::atomic<bool> set{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  };
  std::shared_ptr<State> state_;
};

// Raised exactly once by whatever ends; awaited by its owner.
class DoneSignal : public Event {
 public:
  using Event::Event;
  void raise() { set(); }
  bool raised() const { return is_set(); }
};

// A cancellation scope: cancel() is idempotent and may come from any thread.
class CancelScope : public Event {
 public:
  using Event::Event;
  void cancel() { set(); }
  bool cancelled() const { return is_set(); }
};

}  // namespace tw
