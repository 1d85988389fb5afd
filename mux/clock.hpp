// Time as a session sees it. Sessions run on the steady clock unless their settings hand them
// a ManualClock: then time moves only when the test moves it, so that no time limit depends on
// how busy the machine is.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <vector>

#include "base/conn.hpp"

namespace tw::mux {

// Single-threaded: the clock, and every session and timer that uses it, run on one thread.
// Timers park on the steady clock without a limit; the clock cancels them once their
// deadline has come, and their owners re-check what they wait for.
class ManualClock {
 public:
  TimePoint now() const { return now_; }

  // The earliest deadline that a timer waits for, or kNoDeadline.
  TimePoint next_deadline() const {
    TimePoint t = kNoDeadline;
    for (const Entry& e : entries_)
      if (t == kNoDeadline || e.deadline < t) t = e.deadline;
    return t;
  }

  // Moves time to t (never backwards) and wakes every timer whose deadline has come.
  void set(TimePoint t) {
    now_ = std::max(now_, t);
    std::vector<boost::asio::steady_timer*> due;
    std::erase_if(entries_, [&](const Entry& e) {
      if (e.deadline > now_) return false;
      due.push_back(e.timer);
      return true;
    });
    for (auto* timer : due) timer->cancel();
  }

  // Arms `timer` for `deadline` (kNoDeadline: no limit). An expired deadline completes the
  // next wait at once.
  void arm(boost::asio::steady_timer& timer, TimePoint deadline) {
    disarm(timer);
    if (deadline != kNoDeadline && deadline <= now_) {
      timer.expires_at(TimePoint{});  // long past on the steady clock
      return;
    }
    timer.expires_at(TimePoint::max());
    if (deadline != kNoDeadline) entries_.push_back({&timer, deadline});
  }

  void disarm(boost::asio::steady_timer& timer) {
    std::erase_if(entries_, [&](const Entry& e) { return e.timer == &timer; });
  }

 private:
  struct Entry {
    boost::asio::steady_timer* timer;
    TimePoint deadline;
  };
  std::vector<Entry> entries_;
  // Far from the zero instant, which means "no deadline".
  TimePoint now_{std::chrono::hours(1)};
};

// Arms a timer on the session's clock: the steady clock when `manual` is null.
inline void arm_timer(boost::asio::steady_timer& timer, ManualClock* manual, TimePoint deadline) {
  if (manual)
    manual->arm(timer, deadline);
  else
    timer.expires_at(deadline == kNoDeadline ? TimePoint::max() : deadline);
}

}  // namespace tw::mux
