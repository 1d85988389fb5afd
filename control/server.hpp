// The HTTPS server of tarnwick-control: TLS 1.2 at least, bounded connections, header and
// body sizes and read times, keep-alive, and a poll of the deployment file so that routes
// can be edited while gateways are connected. Everything runs on one thread; the router's
// state is never shared with another.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "control/router.hpp"

namespace tw::control {

struct ServerSettings {
  std::chrono::milliseconds reload_poll{1000};
  std::chrono::milliseconds handshake_deadline{10000};
  // A request, once its first byte is in, must arrive whole within this.
  std::chrono::milliseconds read_deadline{10000};
  std::chrono::milliseconds write_deadline{10000};
  // An idle kept-alive connection is closed after this; longer than the gateway's
  // 10-second cycle, so its connection is reused rather than raced against our close.
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_connections = 256;
  std::uint32_t header_limit = 8 * 1024;
  std::uint64_t body_limit = 64 * 1024;
};

struct ServerOptions {
  std::filesystem::path deployment_path;  // re-read when its time or size changes
  std::shared_ptr<const Deployment> deployment;
  std::shared_ptr<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::endpoint listen;
  bool fault_switch = false;
  ServerSettings settings;
};

// A TLS 1.2+ server context from PEM files; empty `error` on success.
std::shared_ptr<boost::asio::ssl::context> makeServerContext(const std::string& cert_file,
                                                             const std::string& key_file,
                                                             std::string& error);

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the server accepts once run() is called.
  boost::system::error_code listen();
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Serves until stop(), or until SIGINT/SIGTERM once stop_on_signals() was called.
  void run();
  void stop();  // from any thread
  void stop_on_signals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::control
