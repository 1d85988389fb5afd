// The absolute URLs that the control client requests and that proxy variables name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::gateway {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written (still percent-encoded); see has_userinfo
  bool has_userinfo = false;
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // as written; may be empty
  std::string authority;  // host and port as written, for the Host header
  std::string target;     // path and query as written, at least "/"
  std::string query;      // the text after "?", as written
  std::string fragment;   // the text after "#", as written (never sent)
};

// Parses scheme://[userinfo@]host[:port][/path][?query][#fragment]. Fails on a missing
// scheme or "//", a non-numeric port, an unclosed or invalid IPv6 literal, and on control
// characters or spaces anywhere. The fragment is kept apart and never part of the target.
std::optional<Url> parse_url(std::string_view text);

// The port to dial: the explicit one, or the scheme's default (443 for https, 80 for http);
// empty for other schemes without a port.
std::string dial_port(const Url& u);

// %XX sequences decoded; fails on a malformed one.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace tw::gateway
