// The relay's admin endpoint: plain HTTP/1.1 on a loopback port, serving GET /metrics in the
// Prometheus text format. One request per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/event.hpp"

namespace tw::relay {

class AdminServer {
 public:
  // `metrics` is called for each request, on the server's strand.
  AdminServer(boost::asio::any_io_executor ex, std::function<std::string()> metrics);
  ~AdminServer();

  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& at);
  std::uint16_t port() const { return port_; }

  // Stops accepting and waits for the exchanges under way (each within exchangeLimit).
  // Any executor.
  boost::asio::awaitable<void> close();

  // A connection gets this long for its request and the answer.
  std::chrono::milliseconds exchangeLimit{std::chrono::seconds(5)};
  // Connections served at once; more are closed.
  int maxConnections = 16;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);
  void spawn(boost::asio::awaitable<void> task);

  boost::asio::any_io_executor ex_;  // a strand
  std::function<std::string()> metrics_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  int connections_ = 0;
  int tasks_ = 0;
  bool closed_ = false;
  Event ended_;
};

}  // namespace tw::relay
