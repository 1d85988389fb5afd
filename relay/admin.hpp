// The relay's admin endpoint: plain HTTP/1.1 on a loopback port, serving GET /metrics in the
// Prometheus text format, one request per connection, on the companions' HTTP core.
//
// The port usually sits on loopback, where every client is the same source, so shares per
// source do not help against a local program that opens connections and sends nothing. What
// does: a short time for a connection to begin its request, a pool larger than any scraper
// needs, and, when the pool is full, closing the oldest connection that has not sent a whole
// request to make room for the newcomer. A scrape that sends its request at once is then never
// crowded out by idle connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tw::server {
class HttpServer;
}

namespace tw::relay {

class AdminServer {
 public:
  // `metrics` is called for each request, on the server's strand.
  AdminServer(boost::asio::any_io_executor ex, std::function<std::string()> metrics);
  ~AdminServer();

  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& at);
  std::uint16_t port() const { return port_; }

  // Stops accepting, closes the connections and waits until their tasks have ended. Any
  // executor.
  boost::asio::awaitable<void> close();

  // A connection gets this long for its request once begun, and for the answer.
  std::chrono::milliseconds exchangeLimit{std::chrono::seconds(5)};
  // Connections served at once. When all are taken, the oldest that has not sent a whole
  // request is closed for a newcomer; when every one has, the newcomer is closed.
  int maxConnections = 64;

 private:
  std::string answerCounters() const;

  boost::asio::any_io_executor ex_;  // a strand
  std::function<std::string()> metrics_;
  std::unique_ptr<server::HttpServer> http_;
  std::uint16_t port_ = 0;
};

}  // namespace tw::relay
