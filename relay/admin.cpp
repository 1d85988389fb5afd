/*
 * Serves GET /metrics by configuring a server::HttpServer and giving it one request handler.
 * listen reads the public limits once while building that server, so they must be set before the
 * call. A good reply joins the text from the metrics callback with the server's own connection
 * counters. The handler captures this, so the object has to outlive the server's work; awaiting
 * close ensures that work has ended.
 */
#include "relay/admin.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "server/http_server.hpp"

namespace tw::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A scraper sends its request as soon as it is connected.
constexpr std::chrono::milliseconds kFirstByte{2000};

}  // namespace

AdminServer::AdminServer(asio::any_io_executor ex, std::function<std::string()> metrics)
    : ex_(asio::make_strand(ex)), metrics_(std::move(metrics)) {}

AdminServer::~AdminServer() = default;

std::string AdminServer::answerCounters() const {
  // http_ is not checked for null: the one caller is the request handler, and listen assigns http_
  // before it opens the port.
  const auto s = http_->stats();
  return "# HELP tarnwick_relay_admin_connections_total Connections to the admin port, by what "
         "became of them.\n"
         "# TYPE tarnwick_relay_admin_connections_total counter\n"
         "tarnwick_relay_admin_connections_total{outcome=\"served\"} " +
         std::to_string(s.accepted) +
         "\n"
         "tarnwick_relay_admin_connections_total{outcome=\"refused\"} " +
         std::to_string(s.refused) +
         "\n"
         "tarnwick_relay_admin_connections_total{outcome=\"evicted\"} " +
         std::to_string(s.evicted) + "\n";
}

error_code AdminServer::listen(const tcp::endpoint& at) {
  // A limit of 0 or -3 becomes 1; the clamp comes before the cast, which would turn a negative
  // number into a huge one.
  const auto slots = static_cast<std::size_t>(std::max(maxConnections, 1));
  server::HttpServerOptions options;
  auto& s = options.settings;
  s.limits = {.header = 8 * 1024, .body = 0, .framing = 1024};
  // Nobody authenticates here: every connection has the stranger's limits.
  s.stranger = {std::min(kFirstByte, exchangeLimit), exchangeLimit, exchangeLimit};
  s.authenticated = s.stranger;
  s.linger = std::min(s.linger, exchangeLimit);
  // Every client is usually the same loopback source.
  s.admission = {.total = slots, .per_source = slots, .reserved = 0};
  s.evict_unproven = true;
  http_ = std::make_unique<server::HttpServer>(
      ex_,
      [this](server::HttpRequest& req) {
        server::HttpReply reply;
        auto& res = reply.message;
        res.version(11);
        reply.close = true;
        const auto& m = req.message;
        // The whole target is compared, so "/metrics?x=1" gets 404. The path is tested before the
        // method: POST /other is 404, while POST /metrics is 405.
        if (m.target() != "/metrics") {
          res.result(http::status::not_found);
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "not found\n";
        } else if (m.method() != http::verb::get) {
          res.result(http::status::method_not_allowed);
          res.set(http::field::allow, "GET");
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "method not allowed\n";
        } else {
          res.result(http::status::ok);
          res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
          // The counters begin with a "# HELP" line, so the callback's text must end in a newline.
          res.body() = metrics_() + answerCounters();
        }
        // Sets Content-Length from the body, so it has to follow every branch that fills one.
        res.prepare_payload();
        return reply;
      },
      std::move(options));
  if (auto ec = http_->listen(at)) return ec;
  // Read back from the listener, so that asking for port 0 reports the port really bound.
  port_ = http_->local_endpoint().port();
  return {};
}

asio::awaitable<void> AdminServer::close() {
  if (http_) co_await http_->close();
}

}  // namespace tw::relay
