// A whole tunnel on loopback for tests and benchmarks: a throwaway CA, a test relay, local
// echo and sink targets, and the gateway side dialled with the real Dial.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>

#include "testing/pki.hpp"
#include "tools/test_relay.hpp"
#include "tunnel/dial.hpp"

namespace tw::tunnel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// A TCP server on 127.0.0.1 that echoes every byte back (or, as a sink, swallows it).
class TcpTarget {
 public:
  TcpTarget(asio::any_io_executor ex, bool echo = true)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), echo_(echo) {
    asio::co_spawn(ex, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  int accepted = 0;

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (!echo_) continue;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  tcp::acceptor acceptor_;
  bool echo_;
};

// A UDP socket on 127.0.0.1 that sends every datagram back to its sender, empty ones too.
class UdpEcho {
 public:
  explicit UdpEcho(asio::any_io_executor ex) : sock_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port());
  }
  void close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  asio::awaitable<void> loop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await sock_.async_send_to(asio::buffer(buf.data(), n), from,
                                   asio::as_tuple(asio::use_awaitable));
    }
  }
  udp::socket sock_;
};

// The relay and the trust that the gateway side needs to dial it.
struct RelayFixture {
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({"relay.test", "127.0.0.1"});
  TlsSettings trust = pki.client_settings();
  tools::TestRelay relay;

  explicit RelayFixture(asio::any_io_executor ex, tools::RelayOptions options = {})
      : relay(ex, tw::testing::server_context(leaf), std::move(options)) {}
};

}  // namespace tw::tunnel::testing
