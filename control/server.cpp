#include "control/server.hpp"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <csignal>
#include <optional>

#include "base/log.hpp"
#include "base/netaddr.hpp"

namespace tw::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a refused client may still send before we hang up.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

// When and how big the file was when last read; a change of either triggers a reload.
struct FileStamp {
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp s;
  s.time = std::filesystem::last_write_time(path, ec);
  if (!ec) s.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return s;
}

struct Shared {
  ServerOptions options;
  State state;
  std::size_t connections = 0;
  std::optional<FileStamp> file;
};

struct ConnectionSlot {
  std::shared_ptr<Shared> shared;
  ~ConnectionSlot() { --shared->connections; }
};

// The answer to a request that could not be read; the connection closes after it.
http::response<http::string_body> refusal(const error_code& ec) {
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) status = http::status::payload_too_large;
  http::response<http::string_body> res{status, 11};
  res.set(http::field::server, "tarnwick-control");
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = "{\"error\":\"malformed or oversized request\"}";
  res.prepare_payload();
  return res;
}

asio::awaitable<void> session(std::shared_ptr<Shared> sh, tcp::socket socket) {
  ConnectionSlot slot{sh};
  const ServerSettings& set = sh->options.settings;
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  const bool loopback = !ec && net::is_loopback(peer.address());

  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *sh->options.tls);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(set.handshake_deadline);
  std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;

  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for the next request may take the idle time; the request itself, once
    // begun, must arrive within the read deadline.
    if (buffer.size() == 0) {
      tcp_layer.expires_after(set.idle_timeout);
      std::size_t n = 0;
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(set.header_limit);
    parser.body_limit(set.body_limit);
    tcp_layer.expires_after(set.read_deadline);
    std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      // A peer that sent nonsense (rather than vanished) is told so before we hang up.
      if (ec.category() == error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto res = refusal(ec);
        tcp_layer.expires_after(set.write_deadline);
        std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
        // Closing with unread input would reset the connection and could destroy the
        // answer before the client reads it, so read (a bounded amount) what it still sends.
        std::size_t drained = 0;
        tcp_layer.expires_after(kDrainTime);
        while (!ec && drained < kDrainLimit) {
          std::size_t n = 0;
          buffer.clear();
          std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(16384), use_tuple);
          drained += n;
        }
      }
      break;
    }

    Request req{parser.release(), loopback, Clock::now()};
    Response res = handle(req, sh->state);
    if (res.stall.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, res.stall);
      co_await timer.async_wait(use_tuple);
    }
    const bool keep_alive = res.message.keep_alive();
    tcp_layer.expires_after(set.write_deadline);
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res.message, use_tuple);
    if (ec || !keep_alive) break;
  }
  tcp_layer.expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(use_tuple);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> sh, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (sh->connections >= sh->options.settings.max_connections) continue;  // closes it
    ++sh->connections;
    asio::co_spawn(ex, session(sh, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> reload_loop(std::shared_ptr<Shared> sh) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto& path = sh->options.deployment_path;
  for (;;) {
    timer.expires_after(sh->options.settings.reload_poll);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    auto now = stamp(path);
    if (now == sh->file) continue;
    sh->file = now;
    std::string error;
    auto d = loadDeployment(path.string(), error);
    if (!d) {
      log::line("deployment reload failed, keeping the previous one: " + error);
      continue;
    }
    sh->state.deployment = std::make_shared<const Deployment>(std::move(*d));
    log::line("deployment reloaded, gateways: " +
              std::to_string(sh->state.deployment->gateways.size()));
  }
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
  if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    error = "cannot load private key " + key_file + " (or it does not match the certificate)";
    return nullptr;
  }
  return ctx;
}

struct Server::Impl {
  asio::io_context ioc{1};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  tcp::acceptor acceptor{ioc};
  std::optional<asio::signal_set> signals;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& sh = *impl_->shared;
  // Stamp before anyone reads the file, so that an edit racing the first load is seen.
  sh.file = stamp(options.deployment_path);
  sh.state.deployment = options.deployment ? options.deployment : std::make_shared<Deployment>();
  sh.state.fault_switch = options.fault_switch;
  sh.options = std::move(options);
}

Server::~Server() {
  stop();
}

error_code Server::listen() {
  auto& a = impl_->acceptor;
  error_code ec;
  a.open(impl_->shared->options.listen.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(impl_->shared->options.listen, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) a.close();
  return ec;
}

tcp::endpoint Server::local_endpoint() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

void Server::run() {
  asio::co_spawn(impl_->ioc, accept_loop(impl_->shared, impl_->acceptor), asio::detached);
  if (!impl_->shared->options.deployment_path.empty())
    asio::co_spawn(impl_->ioc, reload_loop(impl_->shared), asio::detached);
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
