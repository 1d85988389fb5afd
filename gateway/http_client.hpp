// The HTTP/1.1 client for the control plane: TLS (or plain http for loopback tests), host
// name verification against the URL's host, one 10-second limit over the whole exchange,
// one reusable idle connection per (scheme, host, port, proxy), proxies from the standard
// environment variables, redirects handed back as responses, no cookies, no compression.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event.hpp"
#include "gateway/proxy.hpp"
#include "gateway/url.hpp"

namespace tw::gateway {

namespace asio = boost::asio;

inline constexpr std::string_view kUserAgent = "tarnwick-gateway/1.0";

// Body bytes read when a request does not say how many it wants.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

struct HttpSettings {
  // The whole exchange: name resolution, connect, proxy tunnel, TLS handshake, request,
  // response head and body.
  std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(10);
  // The proxy variables, taken from the process environment when the settings are made.
  ProxyEnv proxy_env = ProxyEnv::from_process();

  // Test hooks; the gateway never sets them.
  // Replaces the proxy choice (e.g. forces a proxy for a loopback URL).
  std::function<std::optional<ProxyTarget>(const Url&)> proxy_override;
  // Replaces name resolution for the host (or proxy) to be dialled; an empty result
  // falls back to the system resolver.
  std::function<std::vector<asio::ip::tcp::endpoint>(std::string_view host, std::string_view port)>
      resolve_override;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;               // added after Host and User-Agent
  std::optional<std::string> body;  // sent with Content-Length; absent: no body
  // How much of the body to read, decided from the status once the head is in; 0 reads
  // none. Empty: kDefaultBodyLimit whatever the status.
  std::function<std::size_t(unsigned status)> body_limit;
  // Called with each piece of body as it arrives; returning true stops reading there.
  std::function<bool(std::string_view piece)> body_enough;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;            // at most the body limit
  bool body_complete = false;  // the whole body was read
  // Reading the body failed after the head had arrived (time limit, cancellation, I/O).
  boost::system::error_code body_error;
};

class HttpClient {
 public:
  // `tls` is the client's own TLS configuration (roots, minimum version); the server name
  // and host name check are set per connection from the URL.
  HttpClient(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls,
             HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange bound to `scope`: its cancellation aborts the exchange at once, and a
  // request made after it is never sent. Fails when no response head arrived; failures
  // while reading the body are reported in `res.body_error`. A 3xx is returned like any
  // other response. May be awaited from any executor.
  asio::awaitable<boost::system::error_code> request(CancelScope& scope, const HttpRequest& req,
                                                     HttpResponse& res);

  // Closes every idle kept-alive connection; exchanges under way are not affected.
  void close_idle_connections();

  // Kept-alive connections waiting for reuse.
  std::size_t idle_connections() const;

  const HttpSettings& settings() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::gateway
