/*
 * Turns address text into checked values and decides which addresses count as local targets.
 * split_host_port only cuts the text; parse_ip and parse_int judge the parts. The range tests look
 * at an address through as_v4 first, so an IPv4-mapped IPv6 address is classed by the IPv4 address
 * inside it, and is_local_target combines them. Nothing here keeps state, and unusable text yields
 * nullopt.
 */
#include "base/netaddr.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <limits>

namespace tw::net {
namespace ip = boost::asio::ip;

std::optional<HostPort> split_host_port(std::string_view s) {
  // Text handed on to C interfaces would end at a NUL, so "10.0.0.1\0.x:80" would pass as
  // a different address than the one checked.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  // "[::1]:443" has its bracket end at 4, giving host "::1" and port "443". Either part may come
  // out empty, as the host does for ":80", and the port need not be a number.
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // The split was at the last colon, so another one means IPv6 without brackets: in "::1:80" the
    // port could be part of the address.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{host, port};
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The largest magnitude allowed; the negative side reaches one further.
  const std::uint64_t limit =
      neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
          : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 922337203685477580 and the positive
    // limit, a next digit 7 passes and 8 fails.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Magnitude 2^63 does not fit a signed value, so 1 is taken off before the cast and again after
  // negating. Zero goes separately because v - 1 would wrap.
  if (neg) return v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
  return static_cast<std::int64_t>(v);
}

std::optional<ip::address> parse_ip(std::string_view s) {
  // inet_pton takes no zone suffix and, for IPv4, no leading zeros or short forms.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  if (text.find('%') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> buf{};
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), buf.data()) != 1) return std::nullopt;
    ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    return ip::address(ip::address_v4(b));
  }
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) return std::nullopt;
  ip::address_v6::bytes_type b;
  std::copy_n(buf.begin(), 16, b.begin());
  return ip::address(ip::address_v6(b));
}

namespace {

// The address as IPv4 when it is IPv4 or IPv4-mapped.
std::optional<ip::address_v4> as_v4(const ip::address& a) {
  // Must come first, since to_v6() throws on an IPv4 address. For the same reason callers use
  // to_v6() only after this function returned nullopt.
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

bool in_v4(const ip::address_v4& a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

}  // namespace

bool is_loopback(const ip::address& a) {
  if (auto v4 = as_v4(a)) return in_v4(*v4, 0x7f000000, 8);
  return a.to_v6().is_loopback();
}

bool is_private(const ip::address& a) {
  if (auto v4 = as_v4(a))
    return in_v4(*v4, 0x0a000000, 8) || in_v4(*v4, 0xac100000, 12) || in_v4(*v4, 0xc0a80000, 16);
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match: fc00::/7.
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

bool is_unspecified(const ip::address& a) {
  if (auto v4 = as_v4(a)) return v4->to_uint() == 0;
  return a.to_v6().is_unspecified();
}

bool is_link_local_unicast(const ip::address& a) {
  if (auto v4 = as_v4(a)) return in_v4(*v4, 0xa9fe0000, 16);
  auto b = a.to_v6().to_bytes();
  // Ten bits are compared, so fe80 to febf match and fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_multicast(const ip::address& a) {
  if (auto v4 = as_v4(a)) return in_v4(*v4, 0xe0000000, 4);
  return a.to_v6().to_bytes()[0] == 0xff;
}

bool is_local_target(const ip::address& a) {
  return (is_loopback(a) || is_private(a)) && !is_unspecified(a) && !is_link_local_unicast(a) &&
         !is_multicast(a);
}

std::string canonical_ip(const ip::address& a) {
  // Gives the mapped and the plain form of an IPv4 address the same text, so the results can be
  // compared as strings.
  if (auto v4 = as_v4(a)) return v4->to_string();
  // Asio prints RFC 5952 text (lower case, longest zero run shortened) for plain IPv6.
  char text[INET6_ADDRSTRLEN];
  // The bytes carry no scope id, so the text has no zone suffix.
  auto b = a.to_v6().to_bytes();
  if (inet_ntop(AF_INET6, b.data(), text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace tw::net
