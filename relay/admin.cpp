#include "relay/admin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tw::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}

AdminServer::AdminServer(asio::any_io_executor ex, std::function<std::string()> metrics)
    : ex_(asio::make_strand(ex)), metrics_(std::move(metrics)), acceptor_(ex_), ended_(ex_) {}

AdminServer::~AdminServer() = default;

void AdminServer::spawn(asio::awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) {
    if (--tasks_ == 0 && closed_) ended_.set();
  });
}

error_code AdminServer::listen(const tcp::endpoint& at) {
  error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) return ec;
  asio::dispatch(ex_, [this] { spawn(acceptLoop()); });
  return {};
}

asio::awaitable<void> AdminServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kUse);
    if (closed_ || ec == asio::error::operation_aborted) break;
    if (ec) continue;
    if (connections_ >= maxConnections) continue;  // the socket closes here
    spawn(serve(std::move(sock)));
  }
}

asio::awaitable<void> AdminServer::serve(tcp::socket sock) {
  ++connections_;
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{connections_};

  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(exchangeLimit);
  beast::flat_buffer buf(8192);
  http::request_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(0);
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, kUse);
  if (rec) co_return;
  const auto& req = parser.get();

  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  if (req.target() != "/metrics") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found\n";
  } else if (req.method() != http::verb::get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed\n";
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = metrics_();
  }
  res.prepare_payload();
  co_await http::async_write(stream, res, kUse);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> AdminServer::close() {
  co_await asio::co_spawn(
      ex_,
      [this]() -> asio::awaitable<void> {
        if (!closed_) {
          closed_ = true;
          error_code ignored;
          acceptor_.close(ignored);
          if (tasks_ == 0) ended_.set();
        }
        co_await ended_.wait();
      },
      asio::use_awaitable);
}

}  // namespace tw::relay
