/*
 * Splits a URL by cutting at its delimiters in a fixed order: scheme, fragment, query, path, user
 * information, port. The order matters, because each cut removes text that later searches must not
 * see. Parts are stored as written, without percent-decoding, except for the lowercased scheme.
 * Text without "//" after the scheme succeeds with an empty host, so a caller that needs a host
 * must test for it.
 */
#include "gateway/control_url.hpp"

#include <cctype>

namespace tw::gateway {
namespace {

// Applied to host and port together, hence the colon and the brackets; where those may stand is
// checked by the caller.
bool is_host_char(unsigned char c) {
  if (c >= 0x80) return true;  // international names pass through unchecked
  if (std::isalnum(c)) return true;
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
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
  }
  return false;
}

}  // namespace

std::optional<ParsedUrl> parse_control_url(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;

  ParsedUrl u;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = s.substr(colon + 1);

  // Cut before the query, so that in "a?b#c?d" the second "?" stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    u.path = rest;  // opaque or path-only: no host
    return u;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = rest.substr(slash);

  // The last "@" separates: "a@b@host" has the user information "a@b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  for (unsigned char c : authority)
    if (!is_host_char(c)) return std::nullopt;
  u.host = authority;

  std::string_view hostname = authority, port;
  // Colons inside brackets belong to the address: "[::1]:443" gives the hostname "::1" and the
  // port "443".
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    hostname = authority.substr(1, end - 1);
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    hostname = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port, as in "host:", passes, and the numeric range is not checked.
  for (unsigned char c : port)
    if (!std::isdigit(c)) return std::nullopt;
  u.hostname = hostname;
  u.port = port;
  return u;
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace tw::gateway
