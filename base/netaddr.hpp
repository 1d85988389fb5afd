// Host:port splitting, strict literal IP parsing and the address classes of the local
// target policy.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::net {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" or "[ipv6]:port". The host may be empty; a host with a colon must be
// bracketed. No port separator, stray brackets, a second colon or a NUL anywhere fail.
std::optional<HostPort> split_host_port(std::string_view s);

// A signed decimal integer: an optional sign and digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view s);

// A literal IP: IPv4 as four dotted decimal parts without leading zeros, or IPv6 text (which
// may end in an embedded IPv4 address). No host names, no zone suffix, no NUL.
std::optional<boost::asio::ip::address> parse_ip(std::string_view s);

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
bool is_loopback(const boost::asio::ip::address& a);
bool is_private(const boost::asio::ip::address& a);
bool is_unspecified(const boost::asio::ip::address& a);
bool is_link_local_unicast(const boost::asio::ip::address& a);
bool is_multicast(const boost::asio::ip::address& a);

// Loopback or private, and neither unspecified, link-local unicast nor multicast.
bool is_local_target(const boost::asio::ip::address& a);

// Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 text for other IPv6.
std::string canonical_ip(const boost::asio::ip::address& a);

}  // namespace tw::net
