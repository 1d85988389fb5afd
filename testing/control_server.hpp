// A scripted control plane for tests and local demos: a small HTTP/1.1 server on a loopback
// address (HTTPS with a certificate from tw::testing::Pki, or plain http) running on its own
// thread. Each path answers with a scripted response (status, body, delay, a stall in the
// middle of the body, chunked transfer, closing the connection); every request is recorded
// with its method, target, headers, body and the connection that carried it.
//
//   tw::testing::Pki pki;
//   tw::testing::ControlServer server({.pki = &pki});
//   server.on("/v1/gateway/config", {.status = 200, .body = R"({"lease_seconds":30})"});
//   ... point a client at server.url() + "/v1/gateway/config", trusting pki.ca_pem() ...
//   auto seen = server.requests("/v1/gateway/config");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/pki.hpp"

namespace tw::testing {

struct ScriptedResponse {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
  // Waits this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Sends the head and only this many body bytes, then holds the connection open, silent,
  // until the client leaves or the server stops.
  std::optional<std::size_t> stall_after;
  // Sends the body in chunks of this size with chunked transfer coding; 0: Content-Length.
  std::size_t chunk_size = 0;
  // Closes the connection after the response.
  bool close = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string server_name;     // the TLS server name the client sent (SNI), if any

  // The first value of a header field (name without regard to case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // How often a header field occurs.
  std::size_t count(std::string_view name) const;
};

class ControlServer {
 public:
  struct Options {
    // With a CA: HTTPS with a certificate that it issues for `names` (list the address
    // here when it is not 127.0.0.1). Without: plain http.
    const Pki* pki = nullptr;
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    Validity validity = Validity::valid;
    std::string address = "127.0.0.1";  // loopback only
    std::uint16_t port = 0;             // 0: an ephemeral port
  };

  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit ControlServer(Options options);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // "https://127.0.0.1:<port>" (or http://), without a trailing slash.
  std::string url() const;
  std::uint16_t port() const;

  // Every request to `path` (the target without its query) gets `response`, or what
  // `handler` returns for it. Paths without an answer get 404.
  void on(const std::string& path, ScriptedResponse response);
  void on(const std::string& path, Handler handler);
  // One-shot answers for `path`, used in order before the standing answer of on().
  void push(const std::string& path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  std::size_t connections() const;  // connections accepted so far

  // Waits until at least `n` requests to `path` (any path when empty) have been recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout,
                         const std::string& path = {}) const;

  // Closes every open connection, as a server whose keep-alive time ran out would.
  void drop_connections();

  // Stops accepting and closes everything; idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::testing
