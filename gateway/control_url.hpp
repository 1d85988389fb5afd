// The start-up checks of the control URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::gateway {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;      // host[:port] as written, brackets kept
  std::string hostname;  // without port and IPv6 brackets
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
};

// Absolute URLs only ("scheme://authority/path?query#fragment"). Fails on control
// characters, a bad host character, a non-numeric port, or a missing scheme.
std::optional<ParsedUrl> parse_control_url(std::string_view s);

// The control URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view s);

}  // namespace tw::gateway
