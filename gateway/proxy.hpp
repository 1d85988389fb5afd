// Proxy choice for control requests, from the standard proxy variables as other HTTP clients
// read them. A pure function of the values it is given, so every rule is table-testable.
#pragma once

#include <boost/system/result.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::gateway {

struct ProxyEnv {
  std::string https_proxy;  // HTTPS_PROXY, or https_proxy when that is empty
  std::string http_proxy;   // HTTP_PROXY, or http_proxy when that is empty
  std::string no_proxy;     // NO_PROXY, or no_proxy when that is empty

  // `lookup` returns a variable's value, or null when it is unset.
  static ProxyEnv from(const std::function<const char*(const char*)>& lookup);
  static ProxyEnv from_process();
};

// An HTTP proxy server: CONNECT tunnels for https, absolute-form requests for http.
struct ProxyTarget {
  std::string host;           // without brackets
  std::string port;           // never empty
  std::string authorization;  // "Basic ..." from the proxy URL's user information, or empty
  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

// The proxy for a request to scheme://host:port (host without brackets, port already
// defaulted), or none. localhost and loopback addresses are never proxied; NO_PROXY is a
// comma list of "*", IP addresses, CIDR ranges and host names (matching the name and its
// subdomains; with a leading "." or "*." only the subdomains), each optionally with :port.
// A proxy value without a scheme means http://. Fails when the value is not a usable proxy
// URL (only http:// proxies are supported).
boost::system::result<std::optional<ProxyTarget>> choose_proxy(const ProxyEnv& env,
                                                               std::string_view scheme,
                                                               std::string_view host,
                                                               std::string_view port);

}  // namespace tw::gateway
