// The HTTPS server of tarnwick-control: TLS 1.2 at least, on the companions' HTTP core (bounded
// requests, read times, connection slots shared out per source with a reserve for gateways that
// authenticated before, keep-alive for authenticated gateways), and a poll of the deployment
// file so that routes can be edited while gateways are connected. Everything runs on one
// thread; the router's state is never shared with another.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "control/router.hpp"
#include "server/http_server.hpp"

namespace tw::control {

struct ServerSettings {
  std::chrono::milliseconds reload_poll{1000};
  // Its defaults are the documented limits: 8 KiB of headers, 64 KiB of body, 10 s to send
  // a request once begun, 30 s of idle keep-alive for an authenticated gateway (longer than
  // its 10-second cycle, so its connection is reused rather than raced against our close),
  // 256 connections. A connection that has not authenticated has 5 s for each step.
  server::HttpSettings http;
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
