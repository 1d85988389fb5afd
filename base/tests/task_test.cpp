/*
 * Runs small coroutines that finish or throw, and checks where the exception ends up: in the
 * TaskFailure, which also cancels the scope, or out of io.run() when no record is given. The
 * coroutines only start inside io.run(), so all results are read after it returns.
 */
#include "base/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tw {
namespace {

asio::awaitable<void> ends(bool fail) {
  if (fail) throw std::runtime_error("task broke");
  co_return;
}

// Has a result, so the completion handler is called with an int after the exception pointer;
// TaskEnd must accept and ignore it.
asio::awaitable<int> yields(bool fail) {
  if (fail) throw std::runtime_error("task broke");
  co_return 7;
}

// Turns a null pointer into "", so that "nothing recorded" can be compared as text.
std::string what(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

TEST(TaskEnd, RecordsWhatEscapesThenCleansUpOnEveryPath) {
  struct Case {
    const char* name;
    bool fail;
    bool with_value;
    bool recorded;
  };
  const Case cases[] = {
      {"ends normally", false, false, true},
      {"throws", true, false, true},
      {"throws from a task with a result", true, true, true},
      {"throws with nobody recording", true, false, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    CancelScope scope(io.get_executor());
    TaskFailure failure(scope);
    bool cleaned = false;
    // A snapshot taken while the cleanup runs: it equals the final record only if the failure was
    // stored before the cleanup was called.
    std::exception_ptr seen_by_cleanup;
    auto cleanup = [&] {
      cleaned = true;
      seen_by_cleanup = failure.first();
    };
    TaskFailure* record = c.recorded ? &failure : nullptr;
    if (c.with_value)
      asio::co_spawn(io, yields(c.fail), taskEnd(record, cleanup));
    else
      asio::co_spawn(io, ends(c.fail), taskEnd(record, cleanup));
    std::string escaped;
    try {
      io.run();
    } catch (const std::exception& x) {
      escaped = x.what();
    }
    EXPECT_TRUE(cleaned) << c.name;
    // Only a throw with a record present is kept; a throw without one must leave the scope
    // uncancelled and surface in escaped instead.
    const bool kept = c.fail && c.recorded;
    EXPECT_EQ(what(failure.first()), kept ? "task broke" : "") << c.name;
    EXPECT_EQ(what(seen_by_cleanup), kept ? "task broke" : "") << c.name;
    EXPECT_EQ(scope.cancelled(), kept) << c.name;
    EXPECT_EQ(escaped, c.fail && !c.recorded ? "task broke" : "") << c.name;
  }
}

TEST(TaskFailure, KeepsTheFirstAndRethrowsIt) {
  asio::io_context io;
  CancelScope scope(io.get_executor());
  TaskFailure failure(scope);
  EXPECT_NO_THROW(failure.rethrow());
  // A null pointer means the task ended normally, so it must neither fill the record nor cancel
  // the scope.
  failure.record(nullptr);
  EXPECT_FALSE(scope.cancelled());
  failure.record(std::make_exception_ptr(std::runtime_error("first")));
  failure.record(std::make_exception_ptr(std::runtime_error("second")));
  EXPECT_TRUE(scope.cancelled());
  EXPECT_EQ(what(failure.first()), "first");
  EXPECT_THROW(failure.rethrow(), std::runtime_error);
}

}  // namespace
}  // namespace tw
