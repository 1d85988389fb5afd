// Tasks that nobody awaits. asio::detached drops whatever escapes such a task: the process
// runs on without it, and whoever waits for the task's done signal may wait forever. Here an
// escaping exception is recorded for the routine that owns the task, which cancels the
// routine's scope: everything then stops in the usual order, and the routine ends with the
// failure. The task's own cleanup runs on every way out.
//
//   TaskFailure failure(ctx);
//   asio::co_spawn(ex, check(...), taskEnd(&failure, [&done] { done.raise(); }));
//   ... the routine's work, then its orderly stop ...
//   failure.rethrow();
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "base/event.hpp"

namespace tw {

// The first exception that escaped one of a routine's tasks.
class TaskFailure {
 public:
  explicit TaskFailure(CancelScope& scope) : scope_(scope) {}
  TaskFailure(const TaskFailure&) = delete;
  TaskFailure& operator=(const TaskFailure&) = delete;

  // Keeps the first exception and cancels the routine's scope. Thread-safe.
  void record(std::exception_ptr e) noexcept {
    if (!e) return;
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::move(e);
    }
    scope_.cancel();
  }

  std::exception_ptr first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

  // Throws the first recorded exception, if there is one.
  void rethrow() const {
    if (auto e = first()) std::rethrow_exception(e);
  }

 private:
  CancelScope& scope_;
  mutable std::mutex mu_;
  std::exception_ptr first_;
};

// The completion handler of co_spawn for a task that nobody awaits. An escaping exception is
// recorded first, so that an owner woken by the cleanup already sees it; then `cleanup` runs,
// on every path, after the task's frame is gone. Without a failure record the exception
// leaves through the event loop's run(), as one thrown by any handler would.
template <class Cleanup>
class TaskEnd {
 public:
  TaskEnd(TaskFailure* failure, Cleanup cleanup)
      : failure_(failure), cleanup_(std::move(cleanup)) {}

  template <class... Results>
  void operator()(std::exception_ptr e, Results&&...) {
    if (e && failure_ != nullptr) failure_->record(e);
    cleanup_();
    if (e && failure_ == nullptr) std::rethrow_exception(e);
  }

 private:
  TaskFailure* failure_;
  Cleanup cleanup_;
};

template <class Cleanup>
TaskEnd<Cleanup> taskEnd(TaskFailure* failure, Cleanup cleanup) {
  return TaskEnd<Cleanup>(failure, std::move(cleanup));
}

inline auto taskEnd(TaskFailure* failure) {
  return taskEnd(failure, [] {});
}

}  // namespace tw
