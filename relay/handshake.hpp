// A gateway's arrival at the relay: the TLS server handshake, then its hello checked against
// the configured gateways, all under one time limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/conn.hpp"
#include "base/tls_socket.hpp"
#include "relay/config.hpp"
#include "tunnel/message.hpp"

namespace tw::relay {

using TlsConn = TlsSocket;

// Closes a connection when its limit passes, unless disarmed first. Lives on the
// connection's executor and is used there only.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<Conn> conn, const boost::asio::any_io_executor& ex,
           std::chrono::steady_clock::duration limit);
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void disarm();
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

// The TLS stream over an accepted socket, with Nagle's delay off (frames are written whole).
std::shared_ptr<TlsConn> makeTlsConn(boost::asio::ip::tcp::socket sock,
                                     boost::asio::ssl::context& tls);

boost::asio::awaitable<boost::system::error_code> serverHandshake(TlsConn& conn);

struct HelloCheck {
  boost::system::error_code ec;  // ErrUnauthorized, or the frame's read or decoding failure
  std::string gateway;           // the authenticated gateway's id
};

// Reads exactly one hello frame and accepts it when it names a configured gateway and
// carries that gateway's token. The token goes no further than this call.
boost::asio::awaitable<HelloCheck> readHello(Conn& conn, const RelayConfig& config);

// The configured gateway that `hello` authenticates as, or nullptr.
const GatewayCredential* authenticate(const RelayConfig& config, const tunnel::Hello& hello);

}  // namespace tw::relay
