// What tarnwick-control answers, as one pure function of a request and the plane's state, so
// that it can be tested and fuzzed without sockets. The server around it owns the network,
// the limits and the reloading of the deployment file.
//
//   GET  /v1/gateway/config     the caller's snapshot                 (bearer id:token)
//   POST /v1/gateway/heartbeat  records the gateway's status, "{}"    (bearer id:token)
//   GET  /                      status page, HTML                     (loopback peers only)
//   GET  /v1/status             the same as JSON                      (loopback peers only)
//   POST /v1/fault              fault switch for drills               (loopback, when enabled;
//                               application/json, no Origin header)
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/deployment.hpp"

namespace tw::control {

namespace http = boost::beast::http;
using Clock = std::chrono::system_clock;

struct Request {
  http::request<http::string_body> message;
  // Status and fault endpoints answer loopback peers only.
  bool loopback_peer = false;
  Clock::time_point now;
};

struct Response {
  http::response<http::string_body> message;
  // The server waits this long before sending (the fault switch's stall).
  std::chrono::milliseconds stall{0};
  // The request carried a gateway's valid credential.
  bool authenticated = false;
};

// The last heartbeat document of a gateway, as received.
struct Heartbeat {
  Clock::time_point at;
  std::int64_t active_streams = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string status;
  std::vector<std::string> tunnel_node_ids;
  bool tunnel_online = false;
};

struct GatewaySeen {
  std::optional<Clock::time_point> snapshot_at;
  std::optional<Heartbeat> heartbeat;
};

// Drill faults for the gateway endpoints; status 0 answers normally.
struct Fault {
  unsigned status = 0;
  std::chrono::milliseconds stall{0};
};

// What the listener has done with connections so far, for the status document.
struct ConnectionCounts {
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;  // closed at once: over a source's share or the pool
  std::uint64_t evicted = 0;  // closed before a whole request, to make room for a newcomer
};

// Longest stall the fault switch accepts.
inline constexpr std::chrono::milliseconds kMaxStall{120000};

struct State {
  std::shared_ptr<const Deployment> deployment = std::make_shared<Deployment>();
  bool fault_switch = false;  // POST /v1/fault exists only when set
  Fault fault;
  std::map<std::string, GatewaySeen, std::less<>> seen;  // by gateway id
  ConnectionCounts connections;
};

Response handle(const Request& req, State& state);

}  // namespace tw::control
