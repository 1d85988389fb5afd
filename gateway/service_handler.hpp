// The service handler: what the service manager is told and when, and how a stop request
// becomes the cancellation of the gateway routine. It talks to the platform only through two
// queues, so it runs the same with the Windows service manager and with a fake one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "gateway/service.hpp"

namespace tw::gateway {

inline constexpr char kServiceName[] = "TarnwickGateway";

// States, accepted controls and control codes, with the service manager's values.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Win32 exit code of a service that reports its own, service-specific one.
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// A report to the service manager. The platform adds the service type, and exit codes 0.
struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t acceptedControls = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control from the service manager. Only the code is acted on.
struct ControlRequest {
  std::uint32_t code = 0;
  std::uint32_t eventType = 0;
  void* eventData = nullptr;
  ServiceStatus current;
};

// Both queues hand over one item at a time (no buffer): a send completes only once the other
// side has taken the item.
using ControlQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ControlRequest)>;
using StatusQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ServiceStatus)>;

// (service-specific, exit code): (false, 0) after an orderly end, (true, 1) when the routine
// overran the stop bound. The platform turns it into the final SERVICE_STOPPED report.
struct ServiceResult {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
  bool operator==(const ServiceResult&) const = default;
};

inline constexpr ServiceStatus kStartReport{kServiceStartPending, 0, 0, 0};
inline constexpr ServiceStatus kRunningReport{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0};
inline constexpr ServiceStatus kStopReport{kServiceStopPending, 0, 0, 0};

struct GatewayService {
  GatewayRoutine run;
  // How long a stop waits for the routine's orderly end, counted from the cancellation.
  std::chrono::steady_clock::duration stopBound = std::chrono::seconds(20);

  // Set by Execute when the routine ended with an exception (after its orderly stop). The
  // service manager still sees an orderly end; the process's exit status reports it.
  std::exception_ptr failure;

  // Called once by the dispatcher's service task. Starts `run` on the calling executor and
  // returns when it has ended, or when it has overran the stop bound; in that case it is
  // still stopping, and the process is expected to end without it. The start parameters
  // are ignored: the settings come from the process's command line.
  boost::asio::awaitable<ServiceResult> Execute(std::vector<std::string> args,
                                                ControlQueue& requests, StatusQueue& status);
};

}  // namespace tw::gateway
