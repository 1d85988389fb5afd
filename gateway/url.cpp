/*
 * Splits an absolute URL by successive cuts: scheme, fragment, authority, userinfo, then host and
 * port. Each cut narrows the text that the next one searches, so their order matters. Percent
 * sequences stay encoded in the parts, and percent_decode is a separate step for callers.
 * Malformed input gives an empty optional, and no state is kept between calls.
 */
#include "gateway/url.hpp"

#include "base/netaddr.hpp"

namespace tw::gateway {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that may appear in a registered host name: unreserved, sub-delims and %.
bool host_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and fail the
    // 0x20 test.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  Url u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme.push_back(lower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // Cut before the authority is looked for, so that a '/', '?' or '@' inside the fragment cannot
  // shift the later cuts.
  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) {
    u.fragment = std::string(rest.substr(fragment + 1));
    rest = rest.substr(0, fragment);
  }
  auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  // substr throws when its start is npos, so a URL that ends with its authority needs its own
  // case.
  std::string_view path_query = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);

  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  u.authority = std::string(authority);

  std::string_view host = authority, port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    auto ip = net::parse_ip(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails here: ::1 splits into host ":" and port "1", and
    // host_char refuses the colon.
    auto c = authority.rfind(':');
    if (c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      has_port = true;
    }
    for (char ch : host)
      if (!host_char(ch)) return std::nullopt;
  }
  if (has_port)
    for (char ch : port)
      if (!is_digit(ch)) return std::nullopt;
  u.host = std::string(host);
  u.port = std::string(port);

  if (auto q = path_query.find('?'); q != std::string_view::npos)
    u.query = std::string(path_query.substr(q + 1));
  if (path_query.empty() || path_query.front() == '?') u.target.push_back('/');
  u.target += path_query;
  return u;
}

std::string dial_port(const Url& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return {};
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: a final "%4" has i + 2 equal to the size and fails, while "%2F"
    // gives 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace tw::gateway
