// The service handler against a fake service manager: the reports it sees, the controls it
// sends, and a gateway routine whose shutdown takes as long as a case says.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "gateway/service_detect.hpp"
#include "gateway/service_handler.hpp"

namespace tw::gateway {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Long enough that a busy machine never mistakes a slow handler for a silent one.
constexpr auto kPatience = 5s;
// What a control that the handler must not take is given before the test concludes it stayed
// with the platform.
constexpr auto kUntaken = 300ms;

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUse);
}

// The service manager's side of the two queues.
struct FakeManager {
  explicit FakeManager(asio::io_context& io) : requests(io, 0), status(io, 0) {}
  ControlQueue requests;
  StatusQueue status;

  // The next report, or nothing if none comes within the patience.
  asio::awaitable<std::optional<ServiceStatus>> nextReport(Clock::duration wait = kPatience) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    auto r = co_await (status.async_receive(kUse) || t.async_wait(kUse));
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, s] = std::get<0>(r);
    if (ec) co_return std::nullopt;
    co_return s;
  }

  // Whether the handler took the control within `wait`.
  asio::awaitable<bool> control(std::uint32_t code, Clock::duration wait = kPatience) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    ControlRequest req;
    req.code = code;
    auto r = co_await (requests.async_send(boost::system::error_code{}, req, kUse) ||
                       t.async_wait(kUse));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
  }
};

// A gateway routine that runs until cancelled and then takes `shutdown` to stop; or, with
// `endsAlone`, ends (or throws) by itself. With `outlivesExecute`, its shutdown lasts until
// Execute has returned, however slowly the machine runs.
struct FakeRoutine {
  Clock::duration shutdown = 0s;
  bool outlivesExecute = false;
  bool executeReturned = false;
  std::optional<Clock::duration> endsAlone;
  bool throws = false;
  bool cancelled = false;
  bool ended = false;
  Clock::time_point cancelledAt{};

  GatewayRoutine routine() {
    return [this](CancelScope& ctx) -> asio::awaitable<void> {
      if (endsAlone) {
        co_await sleep(*endsAlone);
        ended = true;
        if (throws) throw std::runtime_error("start-up failed");
        co_return;
      }
      co_await ctx.wait();
      cancelled = true;
      cancelledAt = Clock::now();
      co_await sleep(shutdown);
      while (outlivesExecute && !executeReturned) co_await sleep(10ms);
      ended = true;
    };
  }
};

struct Outcome {
  ServiceResult result;
  bool routineEndedFirst = false;  // the routine had ended when Execute returned
  Clock::time_point returnedAt{};
  bool failure = false;  // Execute recorded the routine's exception
};

// Runs Execute with `driver` playing the service manager; returns once everything ended.
template <class Driver>
Outcome execute(FakeRoutine& routine, Clock::duration bound, Driver driver) {
  asio::io_context io;
  FakeManager manager(io);
  GatewayService service;
  service.run = routine.routine();
  service.stopBound = bound;
  std::optional<Outcome> out;
  asio::co_spawn(io,
                 service.Execute({"-config", "elsewhere.json"}, manager.requests, manager.status),
                 [&](std::exception_ptr e, ServiceResult r) {
                   ASSERT_FALSE(e);
                   out = Outcome{r, routine.ended, Clock::now(), service.failure != nullptr};
                   routine.executeReturned = true;
                 });
  bool driverDone = false;
  asio::co_spawn(io, driver(manager), [&](std::exception_ptr e) {
    ASSERT_FALSE(e);
    driverDone = true;
  });
  io.run_for(60s);
  EXPECT_TRUE(driverDone);
  EXPECT_TRUE(out.has_value()) << "Execute did not return";
  return out.value_or(Outcome{});
}

// Stop and shutdown: the three reports in order, the routine cancelled and waited for, exit
// codes 0; a slow but timely shutdown counts as in time.
TEST(GatewayService, StopAndShutdownEndTheRoutineInOrder) {
  for (std::uint32_t code : {kControlStop, kControlShutdown}) {
    for (Clock::duration shutdown : {Clock::duration(0s), Clock::duration(300ms)}) {
      FakeRoutine routine;
      routine.shutdown = shutdown;
      Outcome o = execute(routine, 5s, [&](FakeManager& m) -> asio::awaitable<void> {
        EXPECT_EQ(co_await m.nextReport(), kStartReport);
        EXPECT_EQ(co_await m.nextReport(), kRunningReport);
        EXPECT_FALSE(routine.cancelled);
        EXPECT_TRUE(co_await m.control(code));
        EXPECT_EQ(co_await m.nextReport(), kStopReport);
        // Nothing more: the final report is the platform's.
        EXPECT_EQ(co_await m.nextReport(kUntaken), std::nullopt);
      });
      EXPECT_EQ(o.result, (ServiceResult{false, 0})) << "code " << code;
      EXPECT_TRUE(routine.cancelled);
      EXPECT_TRUE(o.routineEndedFirst) << "code " << code;
    }
  }
}

// An interrogation reports running again; pause, continue, parameter change and other codes
// are taken and change nothing. Had one of them produced a report, the handler would be stuck
// sending it and the next control would not be taken.
TEST(GatewayService, InterrogationRepeatsRunningAndOtherCodesAreIgnored) {
  FakeRoutine routine;
  Outcome o = execute(routine, 5s, [&](FakeManager& m) -> asio::awaitable<void> {
    EXPECT_EQ(co_await m.nextReport(), kStartReport);
    EXPECT_EQ(co_await m.nextReport(), kRunningReport);
    for (std::uint32_t code : {0u, 2u, 3u, 6u, 7u, 16u, 128u, 255u, 0xffffffffu}) {
      EXPECT_TRUE(co_await m.control(code)) << code;
      EXPECT_TRUE(co_await m.control(kControlInterrogate)) << "after " << code;
      EXPECT_EQ(co_await m.nextReport(), kRunningReport) << "after " << code;
    }
    EXPECT_FALSE(routine.cancelled);
    EXPECT_TRUE(co_await m.control(kControlStop));
    EXPECT_EQ(co_await m.nextReport(), kStopReport);
  });
  EXPECT_EQ(o.result, (ServiceResult{false, 0}));
}

// A routine that overruns the bound: (true, 1) once the bound has passed after the
// cancellation, while the routine is still stopping; no control is taken during the wait.
TEST(GatewayService, OverrunningStopEndsWithServiceSpecificError) {
  FakeRoutine routine;
  routine.outlivesExecute = true;
  const auto bound = 1s;
  Outcome o = execute(routine, bound, [&](FakeManager& m) -> asio::awaitable<void> {
    EXPECT_EQ(co_await m.nextReport(), kStartReport);
    EXPECT_EQ(co_await m.nextReport(), kRunningReport);
    EXPECT_TRUE(co_await m.control(kControlStop));
    EXPECT_EQ(co_await m.nextReport(), kStopReport);
    for (std::uint32_t code : {kControlStop, kControlShutdown, kControlInterrogate})
      EXPECT_FALSE(co_await m.control(code, kUntaken)) << code;
  });
  EXPECT_EQ(o.result, (ServiceResult{true, 1}));
  EXPECT_FALSE(o.routineEndedFirst);
  // The routine sees the cancellation a moment after the handler starts counting.
  EXPECT_GE(o.returnedAt - routine.cancelledAt, bound - 50ms);
  EXPECT_TRUE(routine.ended);  // it carried on after Execute returned
}

// A routine that ends by itself, normally or by failing: no stop report, exit codes 0.
TEST(GatewayService, RoutineEndingByItself) {
  for (bool throws : {false, true}) {
    FakeRoutine routine;
    routine.endsAlone = 200ms;
    routine.throws = throws;
    Outcome o = execute(routine, 5s, [&](FakeManager& m) -> asio::awaitable<void> {
      EXPECT_EQ(co_await m.nextReport(), kStartReport);
      EXPECT_EQ(co_await m.nextReport(), kRunningReport);
      EXPECT_EQ(co_await m.nextReport(1s), std::nullopt);
    });
    EXPECT_EQ(o.result, (ServiceResult{false, 0})) << throws;
    EXPECT_TRUE(o.routineEndedFirst);
    EXPECT_EQ(o.failure, throws);
  }
}

// The service-mode rule: the parent must be services.exe in session 0, except that under Wine
// its service manager's session is accepted too.
TEST(ServiceDetection, ParentDecidesTheMode) {
  struct Case {
    std::optional<ParentProcess> parent;
    bool underWine;
    bool service;
  };
  const Case cases[] = {
      {ParentProcess{u"services.exe", 0}, false, true},
      {ParentProcess{u"SERVICES.EXE", 0}, false, true},
      {ParentProcess{u"Services.Exe", 0}, true, true},
      {ParentProcess{u"services.exe", 1}, false, false},
      {ParentProcess{u"services.exe", 1}, true, true},
      {ParentProcess{u"SERVICES.EXE", 3}, true, true},
      {ParentProcess{u"cmd.exe", 0}, false, false},
      {ParentProcess{u"cmd.exe", 1}, true, false},
      {ParentProcess{u"services", 0}, false, false},
      {ParentProcess{u"services.exe ", 0}, false, false},
      {ParentProcess{u"xservices.exe", 0}, false, false},
      {ParentProcess{u"services.ex\u00e9", 0}, false, false},
      {ParentProcess{u"", 0}, false, false},
      {std::nullopt, false, false},
      {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    const std::string name =
        c.parent ? std::string(c.parent->imageName.begin(), c.parent->imageName.end()) : "(none)";
    EXPECT_EQ(startedByServiceManager(c.parent, c.underWine), c.service)
        << name << " session " << (c.parent ? c.parent->sessionId : 0) << " wine " << c.underWine;
  }
}

}  // namespace
}  // namespace tw::gateway
