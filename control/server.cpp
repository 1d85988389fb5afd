/*
 * Runs the control plane on one event loop: it passes HTTP requests to the router and swaps in a
 * new deployment when the file changes. The constructor connects the HTTP core to Impl::reply(),
 * listen() binds the endpoint, and run() then blocks until the loop is stopped. Requests and the
 * reload coroutine share State without locks because both run on that loop. A reload replaces the
 * deployment pointer as a whole, so a request sees either the old deployment or the new one.
 */
#include "control/server.hpp"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <optional>

#include "base/log.hpp"

namespace tw::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// When and how big the file was when last read; a change of either triggers a reload.
struct FileStamp {
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// Empty when either query fails, for instance because the file is missing. The size is asked for
// only after the time succeeded, since a second call would overwrite the first error.
std::optional<FileStamp> stamp(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp s;
  s.time = std::filesystem::last_write_time(path, ec);
  if (!ec) s.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return s;
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeServerContext(const std::string& cert_file,
                                                      const std::string& key_file,
                                                      std::string& error) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) {
    error = "cannot load certificate " + cert_file;
    return nullptr;
  }
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  // The check compares against the certificate loaded above, so the order matters. A key from
  // another pair is reported here instead of failing handshakes later.
  if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    error = "cannot load private key " + key_file + " (or it does not match the certificate)";
    return nullptr;
  }
  return ctx;
}

struct Server::Impl {
  // Before the event loop: connections that the loop's destruction ends still hold a share.
  server::DescriptorBudget descriptors = server::DescriptorBudget::forProcess();
  asio::io_context ioc{1};
  ServerOptions options;
  State state;
  std::optional<FileStamp> file;
  std::unique_ptr<server::HttpServer> http;
  std::optional<asio::signal_set> signals;

  server::HttpReply reply(server::HttpRequest& in) {
    // Copied before handle(), so that a status request reports current counts.
    const auto counts = http->stats();
    state.connections = {counts.accepted, counts.refused, counts.evicted};
    Request req{std::move(in.message), in.loopback, Clock::now()};
    Response res = handle(req, state);
    server::HttpReply out;
    out.message = std::move(res.message);
    out.authenticated = res.authenticated;
    out.stall = res.stall;
    return out;
  }

  asio::awaitable<void> reload_loop() {
    asio::steady_timer timer(ioc);
    const auto& path = options.deployment_path;
    for (;;) {
      timer.expires_after(options.settings.reload_poll);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return;
      auto now = stamp(path);
      // Two empty stamps are equal, so a file that stays missing is not reported again on every
      // poll.
      if (now == file) continue;
      // Stored before loading: a broken file is logged once and tried again only after its stamp
      // changes.
      file = now;
      std::string error;
      auto d = loadDeployment(path.string(), error);
      if (!d) {
        log::line("deployment reload failed, keeping the previous one: " + error);
        continue;
      }
      // Only the deployment changes; seen and fault survive a reload.
      state.deployment = std::make_shared<const Deployment>(std::move(*d));
      log::line("deployment reloaded, gateways: " +
                std::to_string(state.deployment->gateways.size()));
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  // Stamp before anyone reads the file, so that an edit racing the first load is seen.
  i.file = stamp(options.deployment_path);
  // The router dereferences this pointer unchecked, so a null one becomes an empty deployment.
  i.state.deployment = options.deployment ? options.deployment : std::make_shared<Deployment>();
  i.state.fault_switch = options.fault_switch;
  i.options = std::move(options);
  server::HttpServerOptions http;
  http.settings = i.options.settings.http;
  http.tls = i.options.tls;
  http.descriptors = &i.descriptors;
  http.name = "tarnwick-control";
  // The reference stays valid: Impl lives on the heap and owns the HTTP server that holds the
  // callback.
  i.http = std::make_unique<server::HttpServer>(
      i.ioc.get_executor(), [&i](server::HttpRequest& r) { return i.reply(r); }, std::move(http));
}

Server::~Server() {
  // This does not wait for the loop, so a run() on another thread must have returned before
  // destruction.
  stop();
}

error_code Server::listen() {
  return impl_->http->listen(impl_->options.listen);
}

tcp::endpoint Server::local_endpoint() const {
  return impl_->http->local_endpoint();
}

void Server::run() {
  if (!impl_->options.deployment_path.empty())
    asio::co_spawn(impl_->ioc, impl_->reload_loop(), asio::detached);
  impl_->ioc.run();
}

void Server::stop() {
  impl_->ioc.stop();
}

void Server::stop_on_signals() {
  impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
  impl_->signals->async_wait([this](const error_code& ec, int) {
    if (!ec) stop();
  });
}

}  // namespace tw::control
