#include "gateway/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/conn.hpp"
#include "base/errors.hpp"
#include "base/netaddr.hpp"
#include "base/tls.hpp"

namespace tw::gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// One response head, and all the heads of one response together (interim answers included).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What the read buffer ever holds at once: a head, a chunk-size line with its extensions, or
// the last chunk with its trailers. Body bytes only pass through it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;
// Chunk framing and trailers that a body may bring besides its own bytes: an eighth of the
// body (a body in 64-byte chunks needs less than a tenth) and a fixed part for the end.
constexpr std::size_t kFramingSlack = 16 * 1024;

std::size_t framing_allowance(std::size_t body_limit) {
  return body_limit / 8 + kFramingSlack;
}

// The next reads may take at most `left` more bytes of this response from the connection,
// what the buffer already holds included; past that the parser fails with buffer_overflow
// instead of growing the buffer.
void cap_reads(beast::flat_buffer& buffer, std::size_t left) {
  buffer.max_size(std::max(buffer.size(), std::min(left, kReadBufferLimit)));
}

std::size_t remaining(std::size_t budget, std::size_t used) {
  return budget > used ? budget - used : 0;
}

error_code invalid_argument() {
  return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer{kReadBufferLimit};

  void close() {
    error_code ignored;
    socket.close(ignored);
  }
};

// What the watchdog needs to stop an exchange under way.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  std::shared_ptr<Connection> conn;
  error_code aborted;  // set once the time limit passed or the scope was cancelled

  void abort(error_code why) {
    aborted = why;
    resolver.cancel();
    if (conn) conn->close();
  }
};

// How one attempt on one connection ended.
struct Attempt {
  error_code ec;           // no response head
  bool head = false;       // the response head arrived
  bool retryable = false;  // a reused connection failed before any response byte
  bool reusable = false;   // the response ended cleanly on a kept-alive connection
};

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!token_char(c)) return false;
  return true;
}

// Control characters other than tab would split or corrupt the header block.
bool valid_header_value(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The endpoint of an IP literal with a decimal port, which needs no lookup.
std::optional<tcp::endpoint> literal_endpoint(std::string_view host, std::string_view port) {
  auto ip = net::parse_ip(host);
  if (!ip || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  auto n = net::parse_int(port);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return tcp::endpoint(*ip, static_cast<unsigned short>(*n));
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = std::string(host);
  }
  out += ":";
  out += port;
  return out;
}

struct Plan {
  Url url;
  std::string port;  // the port dialled, defaulted by scheme
  bool tls = false;
  std::optional<ProxyTarget> proxy;
  std::string key;  // the idle-connection slot: scheme, host, port and proxy
};

}  // namespace

struct HttpClient::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<ssl::context> ctx, HttpSettings s)
      : strand(asio::make_strand(std::move(ex))), tls(std::move(ctx)), settings(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ssl::context> tls;
  HttpSettings settings;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Connection>> idle;

  std::shared_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto conn = std::move(it->second);
    idle.erase(it);
    return conn;
  }

  void put_idle(const std::string& key, std::shared_ptr<Connection> conn) {
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mu);
      old = std::exchange(idle[key], std::move(conn));
    }
    if (old) old->close();
  }

  void close_idle() {
    std::map<std::string, std::shared_ptr<Connection>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(idle);
    }
    for (auto& [key, conn] : taken) conn->close();
  }

  asio::awaitable<error_code> run(CancelScope& scope, const HttpRequest& req, HttpResponse& res);
  asio::awaitable<void> exchange(const Plan& plan, http::request<http::string_body>& msg,
                                 const HttpRequest& req, HttpResponse& res, Exchange& x, Attempt& a,
                                 bool reused);
  asio::awaitable<error_code> dial(const Plan& plan, Exchange& x);
  template <class Stream>
  asio::awaitable<void> talk(Stream& s, Connection& c, http::request<http::string_body>& msg,
                             const HttpRequest& req, HttpResponse& res, Attempt& a, bool reused);
  asio::awaitable<void> watchdog(CancelScope& scope, TimePoint deadline, Exchange& x);
};

asio::awaitable<error_code> HttpClient::Impl::run(CancelScope& scope, const HttpRequest& req,
                                                  HttpResponse& res) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const TimePoint deadline = Clock::now() + settings.exchange_limit;

  Plan plan;
  auto url = parse_url(req.url);
  if (!url || url->host.empty() || !valid_token(req.method)) co_return invalid_argument();
  plan.url = std::move(*url);
  if (plan.url.scheme != "https" && plan.url.scheme != "http")
    co_return boost::system::errc::make_error_code(boost::system::errc::protocol_not_supported);
  plan.tls = plan.url.scheme == "https";
  plan.port = dial_port(plan.url);
  if (auto p = net::parse_int(plan.port); !p || *p < 0 || *p > 65535) co_return invalid_argument();
  for (const auto& [name, value] : req.headers)
    if (!valid_token(name) || !valid_header_value(value)) co_return invalid_argument();
  if (settings.proxy_override) {
    plan.proxy = settings.proxy_override(plan.url);
  } else {
    auto choice = choose_proxy(settings.proxy_env, plan.url.scheme, plan.url.host, plan.port);
    if (!choice) co_return choice.error();
    plan.proxy = std::move(*choice);
  }
  plan.key = plan.url.scheme + "://" + join_host_port(plan.url.host, plan.port);
  if (plan.proxy)
    plan.key += " via " + join_host_port(plan.proxy->host, plan.proxy->port) + " " +
                plan.proxy->authorization;

  std::string authority = plan.url.authority;
  if (!authority.empty() && authority.back() == ':') authority.pop_back();
  const bool forward = plan.proxy && !plan.tls;  // plain http through a proxy: absolute form
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(forward ? "http://" + authority + plan.url.target : plan.url.target);
  msg.version(11);
  msg.set(http::field::host, authority);
  msg.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  if (forward && !plan.proxy->authorization.empty())
    msg.set(http::field::proxy_authorization, plan.proxy->authorization);
  if (req.body) {
    msg.body() = *req.body;
    msg.content_length(req.body->size());
  }

  // A kept-alive connection that the server closed meanwhile fails before any response
  // byte; the request then goes out once more on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    if (scope.cancelled()) co_return asio::error::operation_aborted;
    auto conn = attempt == 0 ? take_idle(plan.key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) conn = std::make_shared<Connection>(strand);
    Exchange x(strand);
    x.conn = conn;
    Attempt a;
    res = HttpResponse{};
    co_await (exchange(plan, msg, req, res, x, a, reused) || watchdog(scope, deadline, x));

    if (a.reusable && !x.aborted) {
      put_idle(plan.key, std::move(conn));
      co_return error_code{};
    }
    conn->close();
    if (x.aborted) {
      if (!a.head) co_return x.aborted;
      res.body_complete = false;
      res.body_error = x.aborted;
      co_return error_code{};
    }
    // Not again when the caller itself gave up on the exchange.
    auto state = co_await asio::this_coro::cancellation_state;
    if (a.ec && a.retryable && attempt == 0 && state.cancelled() == asio::cancellation_type::none)
      continue;
    co_return a.ec;
  }
}

asio::awaitable<void> HttpClient::Impl::watchdog(CancelScope& scope, TimePoint deadline,
                                                 Exchange& x) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (scope.wait() || timer.async_wait(kTuple));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;  // the exchange ended
  x.abort(which.index() == 0 ? error_code(asio::error::operation_aborted)
                             : make_error_code(errc::timed_out));
}

asio::awaitable<error_code> HttpClient::Impl::dial(const Plan& plan, Exchange& x) {
  const std::string& host = plan.proxy ? plan.proxy->host : plan.url.host;
  const std::string& port = plan.proxy ? plan.proxy->port : plan.port;
  std::vector<tcp::endpoint> endpoints;
  if (settings.resolve_override) endpoints = settings.resolve_override(host, port);
  // A literal is not looked up: Asio runs lookups on a thread of its own, which stays for the
  // life of the event loop once started.
  if (endpoints.empty()) {
    if (auto ep = literal_endpoint(host, port)) endpoints.push_back(*ep);
  }
  if (endpoints.empty()) {
    auto [ec, results] = co_await x.resolver.async_resolve(host, port, kTuple);
    if (ec) co_return ec;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  Connection& c = *x.conn;
  error_code ec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (x.aborted) co_return x.aborted;
    c.close();
    std::tie(ec) = co_await c.socket.async_connect(ep, kTuple);
    if (!ec) break;
  }
  if (ec) co_return ec;
  if (x.aborted) co_return x.aborted;
  c.socket.set_option(tcp::no_delay(true), ec);

  if (plan.proxy && plan.tls) {
    const std::string target = join_host_port(plan.url.host, plan.port);
    http::request<http::empty_body> connect{http::verb::connect, target, 11};
    connect.set(http::field::host, target);
    connect.set(http::field::user_agent, kUserAgent);
    if (!plan.proxy->authorization.empty())
      connect.set(http::field::proxy_authorization, plan.proxy->authorization);
    auto [wec, wn] = co_await http::async_write(c.socket, connect, kTuple);
    if (wec) co_return wec;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a successful CONNECT answer has no body: the tunnel follows
    auto [rec, rn] = co_await http::async_read_header(c.socket, c.buffer, answer, kTuple);
    if (rec) co_return rec;
    if (answer.get().result_int() != 200 || c.buffer.size() != 0)
      co_return boost::system::errc::make_error_code(boost::system::errc::connection_refused);
  }

  if (plan.tls) {
    auto& s = c.tls.emplace(c.socket, *tls);
    // The same name rule as relay dials; SNI carries names only, never address literals.
    if (!expect_server_name(s.native_handle(), plan.url.host)) co_return invalid_argument();
    SSL_set_min_proto_version(s.native_handle(), TLS1_2_VERSION);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return hec;
  }
  co_return x.aborted;
}

asio::awaitable<void> HttpClient::Impl::exchange(const Plan& plan,
                                                 http::request<http::string_body>& msg,
                                                 const HttpRequest& req, HttpResponse& res,
                                                 Exchange& x, Attempt& a, bool reused) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!reused) {
    a.ec = co_await dial(plan, x);
    if (a.ec) co_return;
  }
  Connection& c = *x.conn;
  if (c.tls)
    co_await talk(*c.tls, c, msg, req, res, a, reused);
  else
    co_await talk(c.socket, c, msg, req, res, a, reused);
}

template <class Stream>
asio::awaitable<void> HttpClient::Impl::talk(Stream& s, Connection& c,
                                             http::request<http::string_body>& msg,
                                             const HttpRequest& req, HttpResponse& res, Attempt& a,
                                             bool reused) {
  auto [wec, wn] = co_await http::async_write(s, msg, kTuple);
  if (wec) {
    a.ec = wec;
    a.retryable = reused;
    co_return;
  }

  // Every byte of the response counts against one budget: the heads, then the body with
  // its chunk framing and trailers; a peer that never ends a line cannot grow the client.
  std::size_t used = 0;
  std::optional<http::response_parser<http::buffer_body>> p;
  for (;;) {
    p.emplace();
    p->header_limit(kHeaderLimit);
    p->body_limit(boost::none);  // the body is cut below, by the caller's limit
    if (msg.method() == http::verb::head) p->skip(true);
    cap_reads(c.buffer, remaining(kHeaderLimit, used));
    auto [rec, rn] = co_await http::async_read_header(s, c.buffer, *p, kTuple);
    used += rn;
    if (rec) {
      a.ec = rec;
      a.retryable = reused && !p->got_some();
      co_return;
    }
    // Interim answers (100 Continue and the like) precede the real one.
    unsigned status = p->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  auto& head = p->get();
  res.status = head.result_int();
  for (const auto& field : head)
    res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  a.head = true;

  std::size_t limit = req.body_limit ? req.body_limit(res.status) : kDefaultBodyLimit;
  // Far beyond any real answer, and small enough that the budget below cannot overflow.
  limit = std::min(limit, std::numeric_limits<std::size_t>::max() / 4);
  bool cut = false;
  if (!p->is_done() && limit > 0) {
    const std::size_t budget = used + limit + 1 + framing_allowance(limit);
    std::array<char, 16384> chunk;
    while (!p->is_done()) {
      // One byte past the limit tells a body that ends there from one that goes on.
      std::size_t room = std::min(chunk.size(), limit - res.body.size() + 1);
      head.body().data = chunk.data();
      head.body().size = room;
      cap_reads(c.buffer, remaining(budget, used));
      auto [ec, n] = co_await http::async_read_some(s, c.buffer, *p, kTuple);
      used += n;
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = room - head.body().size;
      std::size_t keep = std::min(got, limit - res.body.size());
      res.body.append(chunk.data(), keep);
      if (ec) {
        res.body_error = ec;
        break;
      }
      if (req.body_enough && keep > 0 && req.body_enough(std::string_view(chunk.data(), keep)))
        break;
      if (keep < got) {
        cut = true;  // beyond the limit: the rest is never read
        break;
      }
    }
  }
  res.body_complete = p->is_done() && !res.body_error && !cut;
  a.reusable = p->is_done() && !res.body_error && head.keep_alive() && c.buffer.size() == 0;
}

HttpClient::HttpClient(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls,
                       HttpSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(tls), std::move(settings))) {}

HttpClient::~HttpClient() {
  impl_->close_idle();
}

namespace {

// A plain function rather than a capturing lambda: its parameters live in the coroutine
// frame, so the client's state stays alive for as long as the exchange runs.
asio::awaitable<error_code> run_exchange(std::shared_ptr<HttpClient::Impl> impl, CancelScope* scope,
                                         const HttpRequest* req, HttpResponse* res) {
  co_return co_await impl->run(*scope, *req, *res);
}

}  // namespace

asio::awaitable<error_code> HttpClient::request(CancelScope& scope, const HttpRequest& req,
                                                HttpResponse& res) {
  // Every exchange runs on the client's strand, where the watchdog may close a socket
  // that the exchange is using.
  co_return co_await asio::co_spawn(impl_->strand, run_exchange(impl_, &scope, &req, &res),
                                    asio::use_awaitable);
}

void HttpClient::close_idle_connections() {
  impl_->close_idle();
}

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

const HttpSettings& HttpClient::settings() const {
  return impl_->settings;
}

}  // namespace tw::gateway
