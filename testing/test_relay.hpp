// A relay for tests and benchmarks, built from the relay's own handshake and stream opening:
// it accepts gateways over TLS on a loopback port, answers their hello as told (whoever they
// are), and then speaks the multiplexer in the client role, opening streams on request.
//
// Everything of one relay (its acceptor and every tunnel's session and streams) lives on one
// strand, executor(); code that uses a tunnel's streams runs there too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "mux/config.hpp"
#include "mux/session.hpp"
#include "tunnel/message.hpp"

namespace tw::tools {

namespace asio = boost::asio;

struct RelayOptions {
  // How the relay answers a hello.
  enum class Answer { ok, refuse, empty_object, silent, close } answer = Answer::ok;
  // The relay side's multiplexer settings (client role); diagnostics discarded.
  mux::Config mux = [] {
    mux::Config c;
    c.log_output = [](std::string_view) {};
    return c;
  }();
};

// One authenticated gateway connection, seen from the relay.
struct RelayTunnel {
  tunnel::Hello hello;
  std::shared_ptr<mux::Session> session;

  // Opens a stream and writes its open record; the gateway's ack is left to the caller.
  // Strand only.
  asio::awaitable<mux::StreamResult> open_stream(std::int64_t mapping, std::string protocol);
  // Opens a stream, writes open and reads the ack: the stream when it was acknowledged.
  // Strand only.
  asio::awaitable<mux::StreamResult> connect(std::int64_t mapping, std::string protocol);
};

class TestRelay {
 public:
  TestRelay(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> server_tls,
            RelayOptions options = {}, const std::string& bind = "127.0.0.1",
            std::uint16_t port = 0);
  ~TestRelay();

  const asio::any_io_executor& executor() const { return strand_; }
  std::uint16_t port() const { return port_; }
  std::string address() const;

  // The next gateway that completed its hello (whatever the relay answered, a tunnel only
  // follows an ok). Strand only.
  asio::awaitable<std::shared_ptr<RelayTunnel>> next_tunnel();

  // Hellos received so far, in order. Strand only.
  const std::vector<tunnel::Hello>& hellos() const { return hellos_; }
  // Connections accepted so far. Strand only.
  int connections() const { return connections_; }

  // Stops accepting and closes every tunnel. Waits for the relay's tasks. Any executor.
  asio::awaitable<void> close();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handshake(asio::ip::tcp::socket sock);

  asio::any_io_executor strand_;
  std::shared_ptr<asio::ssl::context> tls_;
  RelayOptions options_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  std::vector<tunnel::Hello> hellos_;
  int connections_ = 0;
  std::deque<std::shared_ptr<RelayTunnel>> ready_;
  std::vector<std::shared_ptr<RelayTunnel>> all_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::unique_ptr<Event> ready_event_;
  bool closed_ = false;
  int tasks_ = 0;
  Event tasks_ended_;
};

}  // namespace tw::tools
