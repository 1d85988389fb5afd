/*
 * Plays back scripted HTTP answers from a server thread of its own while the test thread changes
 * the script and reads what was received. The accept loop starts one session coroutine per
 * connection; a session does the TLS handshake if there is one, then loops in serve: read a
 * request, choose its answer, record it, write the response. The script, the recorded requests and
 * the counters are shared under one mutex. Sockets belong to the server thread, so
 * drop_connections and stop reach them through jobs posted to the io_context.
 */
#include "testing/control_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Results come back as tuples that start with an error code instead of being thrown, so a closed
// socket ends a loop by a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
    // hence the unsigned casts.
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string path_of(std::string_view target) {
  // Without a '?' find returns npos and substr keeps the whole target; "/a?x=1" becomes "/a".
  return std::string(target.substr(0, target.find('?')));
}

// The response head and body as bytes on the wire.
std::pair<std::string, std::string> render(const ScriptedResponse& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                     "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // HTTP gives these statuses no body, so a scripted one is dropped along with the framing fields.
  // Bytes sent after such a head would be read as the start of the next response.
  const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
  std::string body;
  if (!bodiless) {
    if (r.chunk_size > 0) {
      head += "Transfer-Encoding: chunked\r\n";
      // Each piece is preceded by its size in hex. A body "hello" with chunk_size 2 goes out as
      // pieces of 2, 2 and 1 bytes; an empty body sends just the closing zero chunk.
      for (std::size_t i = 0; i < r.body.size(); i += r.chunk_size) {
        auto piece = std::string_view(r.body).substr(i, r.chunk_size);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        body += size;
        body += piece;
        body += "\r\n";
      }
      body += "0\r\n\r\n";
    } else {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      body = r.body;
    }
  }
  if (r.close) head += "Connection: close\r\n";
  head += "\r\n";
  return {std::move(head), std::move(body)};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

// The owner and the server thread's lambda share this object by shared_ptr. The options, tls and
// port are set before the thread starts and only read afterwards, so they need no lock.
struct ControlServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  Options options;
  std::shared_ptr<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards standing, once, seen, accepted and stopped; mutable so that the const queries can lock
  // it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Handler> standing;
  std::map<std::string, std::deque<ScriptedResponse>> once;
  std::vector<RecordedRequest> seen;
  std::size_t accepted = 0;
  bool stopped = false;

  // Open sockets, touched only on the server thread.
  std::set<tcp::socket*> open;

  // Last, so that suspended sessions go before everything they use.
  asio::io_context io;
  // Built on io, so it has to be declared after it.
  tcp::acceptor acceptor;

  // Queued one-shot answers win over the standing handler, and 404 is the last resort: with A and
  // B pushed and C set by on(), four requests get A, B, C, C.
  ScriptedResponse answer(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto path = path_of(req.target);
      if (auto it = once.find(path); it != once.end() && !it->second.empty()) {
        auto r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      // The handler is copied out and called after the lock is released, so it may itself call
      // on(), push() or requests() without blocking on this mutex. It runs on the server thread
      // and holds up the other connections until it returns.
      if (auto it = standing.find(path); it != standing.end()) handler = it->second;
    }
    if (handler) return handler(req);
    return ScriptedResponse{.status = 404, .body = "not found"};
  }

  void record(RecordedRequest req) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(req));
    }
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      // Closing the acceptor in stop() completes the pending accept with an error, which ends the
      // loop.
      if (ec) co_return;
      std::size_t id;
      {
        std::lock_guard lock(mu);
        id = ++accepted;
      }
      asio::co_spawn(io, session(std::move(sock), id), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock, std::size_t id) {
    // The socket is a coroutine parameter, so its address stays the same for as long as the
    // session's frame exists.
    open.insert(&sock);
    if (tls) {
      // The stream only refers to the socket, so close_all() and the stall loop can still work on
      // the raw socket beneath TLS.
      ssl::stream<tcp::socket&> s(sock, *tls);
      auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
      const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      // A failed handshake leaves no recorded request, though the connection has already been
      // counted.
      if (!ec) co_await serve(s, sock, id, sni != nullptr ? sni : "");
    } else {
      co_await serve(sock, sock, id, "");
    }
    // The set holds raw pointers, so the entry has to go before the frame that owns the socket
    // does.
    open.erase(&sock);
    error_code ignored;
    sock.close(ignored);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& s, tcp::socket& sock, std::size_t id,
                              std::string server_name) {
    // Lives across requests because one read may already bring in the first bytes of the next
    // request. The parser, in contrast, is good for a single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(s, buffer, parser, kTuple);
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.connection = id;
      req.server_name = server_name;
      bool keep_alive = msg.keep_alive();
      ScriptedResponse r = answer(req);
      // Recorded after the answer is chosen but before the delay and the write, so a test can wait
      // for a request and act while its response is still held back.
      record(std::move(req));

      if (r.delay.count() > 0) {
        asio::steady_timer t(io, r.delay);
        co_await t.async_wait(kTuple);
      }
      auto [head, body] = render(r);
      // The head still announces the full length, so the client keeps waiting: a 10-byte body with
      // stall_after 4 sends "Content-Length: 10" and 4 bytes. The cut is made on the rendered
      // body, so with chunked coding the size lines count too.
      if (r.stall_after) body.resize(std::min(body.size(), *r.stall_after));
      // The joined string is a temporary that lives until the whole co_await expression ends, so
      // the buffer stays valid during the write.
      std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(head + body), kTuple);
      if (ec) co_return;
      if (r.stall_after) {
        // Silent until the client gives up.
        char sink[512];
        for (;;) {
          // Incoming bytes are thrown away; the read is there to notice the client leaving or
          // close_all() closing the socket.
          std::tie(ec, n) = co_await sock.async_read_some(asio::buffer(sink), kTuple);
          if (ec) co_return;
        }
      }
      if (r.close || !keep_alive) co_return;
    }
  }

  // Closing makes pending operations complete with an error, but the sessions resume later on this
  // same thread, so the set does not change during the loop.
  void close_all() {
    for (auto* s : open) {
      error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }
};

ControlServer::ControlServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& d = *impl_;
  if (d.options.pki != nullptr)
    d.tls = server_context(d.options.pki->issue(d.options.names, d.options.validity));
  tcp::endpoint ep(asio::ip::make_address(d.options.address), d.options.port);
  d.acceptor.open(ep.protocol());
  // Takes effect only when set before bind.
  d.acceptor.set_option(tcp::acceptor::reuse_address(true));
  d.acceptor.bind(ep);
  d.acceptor.listen();
  // With port 0 the system picks the port at bind, so the real one is read back here.
  d.port = d.acceptor.local_endpoint().port();
  asio::co_spawn(d.io, d.accept_loop(), asio::detached);
  // The accept loop is spawned first because run() returns at once when the io_context has no
  // work.
  d.thread = std::thread([impl = impl_] { impl->io.run(); });
}

ControlServer::~ControlServer() {
  stop();
}

std::string ControlServer::url() const {
  std::string host = impl_->options.address;
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the one
  // before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" +
         std::to_string(impl_->port);
}

std::uint16_t ControlServer::port() const {
  return impl_->port;
}

void ControlServer::on(const std::string& path, ScriptedResponse response) {
  on(path, Handler([response](const RecordedRequest&) { return response; }));
}

void ControlServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier standing answer for the path; queued one-shot answers stay in place.
  impl_->standing[path] = std::move(handler);
}

void ControlServer::push(const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->once[path].push_back(std::move(response));
}

std::vector<RecordedRequest> ControlServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<RecordedRequest> ControlServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->seen)
    if (path_of(r.target) == path) out.push_back(r);
  return out;
}

std::size_t ControlServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// Counts everything recorded since the server started, not since the call: after two requests,
// waiting for one more takes n = 3. Returns false if the timeout passes first.
bool ControlServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout,
                                      const std::string& path) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->seen)
      if (path.empty() || path_of(r.target) == path) ++count;
    return count >= n;
  });
}

void ControlServer::drop_connections() {
  {
    std::lock_guard lock(impl_->mu);
    // After stop() the io_context no longer runs jobs, so the wait below would never end.
    if (impl_->stopped) return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  // The job may refer to the local promise because this function waits for it. A handler must not
  // call this, since it would block the very thread that has to run the job.
  asio::post(impl_->io, [impl = impl_, &done] {
    impl->close_all();
    done.set_value();
  });
  f.wait();
}

void ControlServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The acceptor stays open in drop_connections() but is closed here. Stopping the io_context
  // makes run() return even if sessions are still suspended, which lets the join finish.
  asio::post(impl_->io, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->close_all();
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tw::testing
