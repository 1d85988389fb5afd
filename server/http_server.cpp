#include "server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <type_traits>

#include "base/event.hpp"
#include "base/netaddr.hpp"

namespace tw::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// ---- RequestReader ----

RequestReader::RequestReader(const RequestLimits& limits)
    : limits_(limits), buffer_(std::size_t{limits.header} + limits.framing) {
  // Extensions carry nothing we use, and one that never ends would only be bounded by the
  // buffer: refusing them keeps a chunk-size line to its digits.
  on_chunk_ = [](std::uint64_t, std::string_view extensions, error_code& ec) {
    if (!extensions.empty()) ec = http::error::bad_chunk_extension;
  };
  next();
}

void RequestReader::next() {
  parser_.emplace();
  parser_->header_limit(limits_.header);
  parser_->body_limit(limits_.body);
  // Past the header, keep parsing the body out of the same buffer in one call.
  parser_->eager(true);
  parser_->on_chunk_header(on_chunk_);
  consumed_ = 0;
  state_ = State::more;
}

asio::mutable_buffer RequestReader::prepare(std::size_t want) {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  return buffer_.prepare(std::min(want, room));
}

void RequestReader::commit(std::size_t n) {
  buffer_.commit(n);
}

bool RequestReader::begun() const {
  return buffer_.size() > 0 || parser_->got_some();
}

RequestReader::State RequestReader::fail(http::status s) {
  refusal_ = s;
  state_ = State::failed;
  return state_;
}

RequestReader::State RequestReader::parse() {
  if (state_ != State::more) return state_;
  while (buffer_.size() > 0) {
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    consumed_ += used;
    if (consumed_ > std::uint64_t{limits_.header} + limits_.body + limits_.framing)
      return fail(http::status::payload_too_large);
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) return fail(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large);
    if (ec) return fail(http::status::bad_request);
    if (parser_->is_done()) return state_ = State::done;
    if (used == 0) break;
  }
  // Whatever is buffered now waits for more; when there is no room left for it, the part
  // that does not end is too long.
  if (buffer_.size() == buffer_.max_size())
    return fail(parser_->is_header_done() ? http::status::payload_too_large
                                          : http::status::request_header_fields_too_large);
  return state_;
}

http::request<http::string_body> RequestReader::release() {
  auto message = parser_->release();
  next();
  return message;
}

// ---- HttpServer ----

namespace {

// One connection as the core tracks it: for eviction and for close().
struct Conn {
  asio::ip::address peer;
  Admission::Ticket ticket;
  DescriptorBudget::Hold hold;
  beast::tcp_stream* tcp = nullptr;     // while the streams exist
  asio::steady_timer* stall = nullptr;  // while an answer is held
  bool proven = false;                  // has sent a whole request
  bool aborted = false;

  // Gives the slot back at once and ends every operation under way.
  void abort() {
    if (aborted) return;
    aborted = true;
    ticket.release();
    hold.reset();
    if (tcp) tcp->close();
    if (stall) stall->cancel();
  }
};

http::response<http::string_body> refusalAnswer(http::status status, const std::string& name) {
  http::response<http::string_body> res{status, 11};
  if (!name.empty()) res.set(http::field::server, name);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = status == http::status::request_header_fields_too_large
                   ? R"({"error":"header too large"})"
               : status == http::status::payload_too_large     ? R"({"error":"request too large"})"
               : status == http::status::internal_server_error ? R"({"error":"internal error"})"
                                                               : R"({"error":"malformed request"})";
  res.prepare_payload();
  return res;
}

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor executor, HttpHandler h, HttpServerOptions o)
      : ex(std::move(executor)),
        handler(std::move(h)),
        options(std::move(o)),
        admission(options.settings.admission),
        acceptor(ex),
        ended(ex) {}

  asio::any_io_executor ex;
  HttpHandler handler;
  const HttpServerOptions options;
  Admission admission;
  tcp::acceptor acceptor;
  std::list<Conn*> conns;  // oldest first
  std::size_t tasks = 0;
  bool closed = false;
  Event ended;
  std::atomic<std::uint64_t> accepted{0}, refused{0}, evicted{0};

  const HttpSettings& settings() const { return options.settings; }

  void spawn(asio::awaitable<void> task) {
    ++tasks;
    asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr) {
      if (--self->tasks == 0 && self->closed) self->ended.set();
    });
  }

  void shut() {
    if (closed) return;
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    for (Conn* c : conns) c->abort();
    if (tasks == 0) ended.set();
  }

  // Closes the oldest connection that has not sent a whole request, to make room for one
  // from `newcomer`. A stranger never pushes out a connection from a trusted source.
  bool evictFor(const asio::ip::address& newcomer) {
    const bool trusted = admission.trusted(newcomer);
    for (Conn* c : conns) {
      if (c->proven || c->aborted) continue;
      if (!trusted && admission.trusted(c->peer)) continue;
      c->abort();
      evicted.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  void admit(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    Admission::Refusal why{};
    auto ticket = admission.admit(peer.address(), &why);
    if (!ticket && why == Admission::Refusal::pool_full && settings().evict_unproven &&
        evictFor(peer.address()))
      ticket = admission.admit(peer.address(), &why);
    DescriptorBudget::Hold hold;
    if (ticket && options.descriptors && !(hold = options.descriptors->hold())) ticket.reset();
    if (!ticket) {
      refused.fetch_add(1, std::memory_order_relaxed);
      return;  // the socket closes here
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    spawn(connection(shared_from_this(), std::move(socket), peer.address(), std::move(*ticket),
                     std::move(hold)));
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Core> c) {
    for (;;) {
      auto [ec, socket] = co_await c->acceptor.async_accept(use_tuple);
      if (c->closed) co_return;
      if (ec) {
        asio::steady_timer pause(c->ex, c->settings().accept_pause);
        co_await pause.async_wait(use_tuple);
        if (c->closed) co_return;
        continue;
      }
      c->admit(std::move(socket));
    }
  }

  static asio::awaitable<void> connection(std::shared_ptr<Core> c, tcp::socket socket,
                                          asio::ip::address peer, Admission::Ticket ticket,
                                          DescriptorBudget::Hold hold) {
    Conn conn{peer, std::move(ticket), std::move(hold)};
    c->conns.push_back(&conn);
    struct Leave {
      std::list<Conn*>& list;
      std::list<Conn*>::iterator at;
      ~Leave() { list.erase(at); }
    } leave{c->conns, std::prev(c->conns.end())};

    beast::tcp_stream tcp(std::move(socket));
    if (!c->options.tls) {
      co_await c->serve(conn, tcp);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *c->options.tls);
    conn.tcp = &beast::get_lowest_layer(tls);
    conn.tcp->expires_after(c->settings().handshake);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!ec && !conn.aborted) co_await c->serve(conn, tls);
    conn.tcp = nullptr;
  }

  HttpReply answer(HttpRequest& request) {
    try {
      return handler(request);
    } catch (const std::exception&) {
      // One broken exchange must not take the server down; the client learns of it.
      HttpReply r;
      r.message = refusalAnswer(http::status::internal_server_error, options.name);
      r.close = true;
      return r;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Conn& conn, Stream& stream) {
    auto& tcp = beast::get_lowest_layer(stream);
    conn.tcp = &tcp;
    const HttpSettings& set = settings();
    const bool loopback = net::is_loopback(conn.peer);
    RequestReader reader(set.limits);
    bool authenticated = false;
    for (;;) {
      const Deadlines& d = authenticated ? set.authenticated : set.stranger;
      // Waiting for a request may take the idle time; the request itself, once begun, must
      // arrive whole within its own limit.
      bool begun = reader.begun();
      tcp.expires_after(begun ? d.request : d.wait);
      RequestReader::State state;
      while ((state = reader.parse()) == RequestReader::State::more) {
        if (!begun && reader.begun()) {
          begun = true;
          tcp.expires_after(d.request);
        }
        auto [ec, n] = co_await stream.async_read_some(reader.prepare(), use_tuple);
        if (ec || conn.aborted) co_return;  // gone, timed out or closed: nobody to answer
        reader.commit(n);
      }
      if (state == RequestReader::State::failed) {
        auto res = refusalAnswer(reader.refusal(), options.name);
        tcp.expires_after(d.write);
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        if (!ec && !conn.aborted) co_await linger(conn, stream, true);
        co_return;
      }

      conn.proven = true;
      HttpRequest request{reader.release(), conn.peer, loopback};
      const bool keep_alive = request.message.keep_alive();
      tcp.expires_never();
      HttpReply reply = answer(request);
      if (reply.authenticated) {
        authenticated = true;
        admission.trust(conn.peer);
      }
      const bool refused = !authenticated && reply.message.result_int() >= 400;
      const bool last = reply.close || !keep_alive || refused || closed;
      if (reply.stall.count() > 0) {
        asio::steady_timer timer(ex, reply.stall);
        conn.stall = &timer;
        co_await timer.async_wait(use_tuple);
        conn.stall = nullptr;
        if (conn.aborted) co_return;
      }
      if (last) reply.message.keep_alive(false);
      tcp.expires_after((authenticated ? set.authenticated : set.stranger).write);
      auto [ec, n] = co_await http::async_write(stream, reply.message, use_tuple);
      if (ec || conn.aborted) co_return;
      if (last) {
        co_await linger(conn, stream, reader.buffered() > 0);
        co_return;
      }
    }
  }

  // The orderly end after the last answer: the client gets our end of the stream and a
  // moment to read the answer, while what it still sends is read and dropped (bounded).
  template <class Stream>
  asio::awaitable<void> linger(Conn& conn, Stream& stream, bool unread) {
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(settings().linger);
    if constexpr (!kTls<Stream>) {
      error_code ignored;
      tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
      unread = true;  // read until the client closes too
    }
    if (unread) {
      std::size_t drained = 0;
      char sink[4096];
      while (drained < settings().linger_bytes && !conn.aborted) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        drained += n;
      }
    }
    if constexpr (kTls<Stream>) {
      if (!conn.aborted) co_await stream.async_shutdown(use_tuple);
    }
  }
};

HttpServer::HttpServer(asio::any_io_executor ex, HttpHandler handler, HttpServerOptions options)
    : core_(std::make_shared<Core>(std::move(ex), std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

error_code HttpServer::listen(const tcp::endpoint& at) {
  auto& a = core_->acceptor;
  error_code ec;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) bound_ = a.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return ec;
  }
  asio::dispatch(core_->ex, [c = core_] {
    if (!c->closed) c->spawn(Core::acceptLoop(c));
  });
  return {};
}

asio::awaitable<void> HttpServer::close() {
  auto c = core_;
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries
  // twice, and this one owns a reference.
  auto shut = [c]() -> asio::awaitable<void> {
    c->shut();
    co_await c->ended.wait();
  };
  co_await asio::co_spawn(c->ex, std::move(shut), asio::use_awaitable);
}

HttpServer::Stats HttpServer::stats() const {
  return {core_->accepted.load(std::memory_order_relaxed),
          core_->refused.load(std::memory_order_relaxed),
          core_->evicted.load(std::memory_order_relaxed), core_->admission.held()};
}

}  // namespace tw::server
