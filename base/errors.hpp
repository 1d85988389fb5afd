// Error values shared across the gateway. Every message is one of the system's fixed
// texts; none carries the offending value.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tw {

enum class errc {
  ok = 0,
  // Shared by the tunnel and the control client; callers recognise these by comparison.
  unauthorized,  // "gateway route not authorized"
  unavailable,   // "gateway tunnel unavailable"
  // Tunnel.
  invalid_tunnel_message,
  short_write,
  short_buffer,
  oversized_datagram,
  tls_relay_unavailable,
  verified_tls_hostname_required,
  invalid_local_target,
  local_target_not_private,
  // Control exchange.
  invalid_control_address,
  control_connection_unavailable,
  control_request_unavailable,
  invalid_control_document,
  // Agent.
  invalid_gateway_snapshot,
  invalid_gateway_route,
  invalid_local_address,
  local_target_policy,
  duplicate_gateway_route,
  invalid_relay_endpoint,
  duplicate_relay_node,
  relay_route_not_assigned,
  gateway_closed,
  gateway_route_update_failed,
  // Start-up.
  config_file_unavailable,
  config_incomplete,
  config_file_writable,
  log_unavailable,
  control_url_required,
  insecure_control_loopback_only,
  credentials_required,
  tunnel_ca_unavailable,
  invalid_tunnel_ca,
  tunnel_ca_writable,
  // Deadlines on our own connections.
  timed_out,
};

const boost::system::error_category& category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), category()};
}

// The two shared values, for readability at call sites.
inline const boost::system::error_code ErrUnauthorized = make_error_code(errc::unauthorized);
inline const boost::system::error_code ErrUnavailable = make_error_code(errc::unavailable);

}  // namespace tw

template <>
struct boost::system::is_error_code_enum<tw::errc> : std::true_type {};
