// The legitimate gateway of the companion drill, in process: the tunnel library's own pieces
// (TLS, hello and ack, the multiplexer in the server role, GatewayPeer) with the production
// limits, dialled from a source address of its own so that the relay can tell it from the
// attackers. A stalling variant acknowledges every stream and then never reads one, like a
// gateway that drains slower than the relay's clients send.
//
// Everything runs on the host's one I/O thread; the drill's scenarios call the blocking
// methods from their own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/companion_net.hpp"
#include "tunnel/targets.hpp"

namespace tw::drill {

// The I/O thread of the in-process parts (gateways and local targets).
class Host {
 public:
  Host();
  ~Host();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the thread; the objects that use it must not be used afterwards.
  void stop();

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

class Gateway {
 public:
  enum class Mode {
    serve,  // a GatewayPeer: every stream to its local target
    stall,  // every stream acknowledged, then never read
  };
  struct Options {
    Endpoint relay;
    std::string from = "127.0.0.3";
    std::string id = "gw-1";
    std::string token = "tok-1";
    tunnel::Targets targets;
    Mode mode = Mode::serve;
  };

  Gateway(Host& host, std::shared_ptr<boost::asio::ssl::context> tls, Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // One dial as the gateway makes it: connect and TLS within 5 s, hello and ack within 5 s.
  // True when the tunnel is up; a tunnel already up is closed first.
  bool dial();
  // Dials as a restarted gateway does: at once, then again after each failure with the
  // gateway's jittered exponential backoff (2 s doubling to 30 s, times 0.75..1.25), until a
  // tunnel is up or `limit` has passed; the seconds until it was up.
  std::optional<double> dialUntil(std::chrono::steady_clock::duration limit);
  bool online() const;
  // Streams served (serve) or acknowledged and held (stall).
  long streams() const;
  // Closes the tunnel and waits for its tasks.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tw::drill
