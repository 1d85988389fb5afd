#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <sstream>

#include "base/errors.hpp"
#include "base/io_pool.hpp"
#include "base/log.hpp"
#include "base/netaddr.hpp"
#include "base/socket_conn.hpp"
#include "mux/session.hpp"
#include "relay/handshake.hpp"
#include "relay/streams.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/message.hpp"
#include "tunnel/settings.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using TcpConn = SocketConn<tcp::socket>;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// One per pump direction, reused for every read; big enough for any datagram.
constexpr std::size_t kPumpBuffer = tunnel::kPumpBuffer;

std::string listenerKey(const Mapping& m) {
  return m.gateway + '\n' + std::to_string(m.id) + '\n' + m.protocol + '\n' + m.listen;
}

std::optional<std::pair<asio::ip::address, std::uint16_t>> parseListen(std::string_view s) {
  auto hp = net::split_host_port(s);
  if (!hp) return std::nullopt;
  auto ip = net::parse_ip(hp->host);
  auto port = net::parse_int(hp->port);
  if (!ip || !port || *port < 0 || *port > 65535 || hp->port.front() == '-' ||
      hp->port.front() == '+')
    return std::nullopt;
  return std::pair{*ip, static_cast<std::uint16_t>(*port)};
}

// An abortive close: the client sees a reset, not an orderly end.
template <class Socket>
void abortSocket(Socket& s) {
  error_code ignored;
  s.set_option(tcp::socket::linger(true, 0), ignored);
  s.close(ignored);
}

void abortClient(TcpConn& c) {
  error_code ignored;
  c.stream().set_option(tcp::socket::linger(true, 0), ignored);
  c.close();
}

// Copies src to dst until src ends or anything fails. True only for an orderly end of src
// with every byte delivered.
asio::awaitable<bool> copyUntilEnd(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                   const Settings& s) {
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer);
  for (;;) {
    src.set_read_deadline(Clock::now() + s.pumpReadIdle);
    IoResult r = co_await src.read_some(asio::buffer(buf.get(), kPumpBuffer));
    if (r.ec) co_return r.ec == asio::error::eof;
    if (r.n == 0) continue;
    dst.set_write_deadline(Clock::now() + s.pumpWriteTimeout);
    IoResult w = co_await tunnel::writeAll(dst, asio::buffer(buf.get(), r.n));
    counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
    if (w.ec || w.n < r.n) co_return false;
  }
}

std::string escapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

struct Relay::Tunnel {
  std::string gateway;
  std::string remote;
  asio::any_io_executor ex;  // the strand of the session, its streams and clients
  std::shared_ptr<mux::Session> session;
};

struct MappingStats {
  std::atomic<std::int64_t> opened{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> bytes_to_gateway{0};
  std::atomic<std::int64_t> bytes_from_gateway{0};
  std::atomic<std::int64_t> refused{0};     // the gateway refused the stream or did not answer
  std::atomic<std::int64_t> offline{0};     // no tunnel for the mapping's gateway
  std::atomic<std::int64_t> over_limit{0};  // the mapping's client bound was reached
};

struct Relay::Listener {
  Mapping mapping;
  asio::any_io_executor ex;  // its own strand
  std::optional<tcp::acceptor> acceptor;
  std::optional<udp::socket> socket;
  std::uint16_t port = 0;
  MappingStats stats;
  std::atomic<std::size_t> clients{0};
  // UDP: one flow per client address. On `ex` only, like `stopped`.
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  bool stopped = false;
};

// One UDP client address and its stream. Everything but `from` is used on the tunnel's strand.
struct Relay::Flow {
  Flow(udp::endpoint from, asio::any_io_executor ex) : from(from), ex(ex), wake(ex) {}

  void push(std::vector<unsigned char> d, std::size_t limit) {
    if (ended || queue.size() >= limit) return;  // a datagram lost, as UDP may lose it
    queue.push_back(std::move(d));
    wake.cancel();
  }
  void end() {
    if (ended) return;
    ended = true;
    wake.cancel();
    if (conn) conn->close();
  }

  const udp::endpoint from;
  const asio::any_io_executor ex;
  asio::steady_timer wake;  // the sender's idle wait; cancelled to wake it
  std::deque<std::vector<unsigned char>> queue;
  std::shared_ptr<Conn> conn;
  TimePoint last = Clock::now();
  bool ended = false;
};

Relay::Relay(std::vector<asio::any_io_executor> workers, std::shared_ptr<asio::ssl::context> tls,
             Settings settings)
    : workers_(std::move(workers)),
      tls_(std::move(tls)),
      settings_(std::move(settings)),
      acceptor_ex_(make_io_strand(workers_.at(0))),
      config_(std::make_shared<const RelayConfig>()),
      tasks_ended_(acceptor_ex_) {}

Relay::~Relay() = default;

asio::any_io_executor Relay::pick() {
  const std::size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return make_io_strand(workers_[i]);
}

void Relay::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  asio::co_spawn(ex, std::move(task), [this](std::exception_ptr) { taskEnded(); });
}

void Relay::taskEnded() {
  if (tasks_.fetch_sub(1) == 1 && closed_.load()) tasks_ended_.set();
}

error_code Relay::listen(const tcp::endpoint& at) {
  auto acc = std::make_unique<tcp::acceptor>(acceptor_ex_);
  error_code ec;
  acc->open(at.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(at, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  port_ = acc->local_endpoint().port();
  acceptor_ = std::move(acc);
  spawn(acceptor_ex_, acceptTunnels());
  return {};
}

asio::awaitable<void> Relay::acceptTunnels() {
  for (;;) {
    // Each tunnel gets a strand of the next worker, so tunnels spread over the threads.
    asio::any_io_executor ex = pick();
    tcp::socket sock(ex);
    auto [ec] = co_await acceptor_->async_accept(sock, kUse);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(acceptor_ex_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUse);
      continue;
    }
    if (unauthenticated_.load() >= settings_.maxUnauthenticated) {
      connections_refused_.fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    unauthenticated_.fetch_add(1);
    spawn(ex, serveTunnel(std::move(sock)));
  }
}

asio::awaitable<void> Relay::serveTunnel(tcp::socket sock) {
  struct Unauthenticated {
    std::atomic<std::size_t>& n;
    bool held = true;
    void release() {
      if (std::exchange(held, false)) n.fetch_sub(1);
    }
    ~Unauthenticated() { release(); }
  } unauthenticated{unauthenticated_};

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto conn = makeTlsConn(std::move(sock), *tls_);
  const std::string remote = conn->remote_address();
  Watchdog dog(conn, ex, settings_.handshakeTimeout);
  if (co_await serverHandshake(*conn)) {
    handshake_failures_.fetch_add(1, std::memory_order_relaxed);
    conn->close();
    co_return;
  }
  std::shared_ptr<const RelayConfig> config;
  {
    std::lock_guard lock(mu_);
    config = config_;
  }
  HelloCheck hello = co_await readHello(*conn, *config);
  if (!hello.ec && co_await tunnel::message(*conn, tunnel::Ack{true})) hello.ec = ErrUnavailable;
  if (hello.ec) {
    (hello.ec == ErrUnauthorized ? auth_failures_ : handshake_failures_)
        .fetch_add(1, std::memory_order_relaxed);
    conn->close();
    co_return;
  }
  dog.disarm();
  unauthenticated.release();

  // The multiplexer reads from the first byte after the ack.
  auto started = mux::Session::client(conn, settings_.mux, ex);
  if (!started) {
    conn->close();
    co_return;
  }
  auto t = std::make_shared<Tunnel>(Tunnel{hello.gateway, remote, ex, std::move(*started)});
  std::shared_ptr<Tunnel> replaced;
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    // The configuration may have dropped the gateway while it said hello.
    const GatewayCredential* now = closing_ ? nullptr : config_->gateway(t->gateway);
    const GatewayCredential* then = config->gateway(t->gateway);
    wanted = now && then && now->token_sha256 == then->token_sha256;
    if (wanted) replaced = std::exchange(tunnels_[t->gateway], t);
  }
  if (!wanted) {
    co_await t->session->close();
    co_return;
  }
  tunnels_accepted_.fetch_add(1, std::memory_order_relaxed);
  // A gateway that reconnects replaces its old tunnel.
  if (replaced) replaced->session->shutdown();
  log::line("relay tunnel up: gateway " + t->gateway + " from " + remote);

  // The gateway opens no streams; any that it opens anyway are closed. accept() fails once
  // the session has shut down, which ends the tunnel.
  for (;;) {
    mux::StreamResult r = co_await t->session->accept();
    if (r.ec) break;
    r.stream->close();
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(t->gateway); it != tunnels_.end() && it->second == t)
      tunnels_.erase(it);
  }
  co_await t->session->close();
  log::line("relay tunnel down: gateway " + t->gateway + " from " + remote);
}

std::shared_ptr<Relay::Tunnel> Relay::tunnelFor(const std::string& gateway) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(gateway);
  if (it == tunnels_.end() || it->second->session->is_closed()) return nullptr;
  return it->second;
}

asio::awaitable<void> Relay::acceptClients(std::shared_ptr<Listener> l) {
  for (;;) {
    auto [ec, sock] = co_await l->acceptor->async_accept(kUse);
    if (l->stopped || closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      asio::steady_timer pause(l->ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUse);
      continue;
    }
    auto t = tunnelFor(l->mapping.gateway);
    if (!t) {
      l->stats.offline.fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    if (l->clients.load() >= settings_.maxTcpClients) {
      l->stats.over_limit.fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    // The client's socket moves to the tunnel's thread, beside the stream it is pumped to.
    error_code e;
    const tcp protocol = sock.local_endpoint(e).protocol();
    const auto fd = sock.release(e);
    if (e) continue;
    tcp::socket moved(t->ex);
    moved.assign(protocol, fd, e);
    if (e) continue;
    l->clients.fetch_add(1);
    spawn(t->ex, serveClient(l, t, std::move(moved)));
  }
}

asio::awaitable<void> Relay::serveClient(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                         tcp::socket sock) {
  struct Release {
    Listener& l;
    ~Release() { l.clients.fetch_sub(1); }
  } release{*l};
  MappingStats& stats = l->stats;

  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // One switch to non-blocking serves both Asio's operations and the pumps' own calls.
  sock.non_blocking(true, ignored);
  auto client = TcpConn::make(std::move(sock));
  mux::StreamResult r = co_await openStream(*t->session, l->mapping.id, "tcp");
  if (r.ec) {
    stats.refused.fetch_add(1, std::memory_order_relaxed);
    abortClient(*client);
    co_return;
  }
  std::shared_ptr<mux::Stream> stream = r.stream;
  bool accepted = false;

  // What the client sends may follow the open at once, so a client that speaks first waits
  // no round trip for the ack; the answer flows once the ack has come. A refusal resets the
  // client, which ends both directions. Each direction ends on its own: an orderly end passes
  // on as a half-close (FIN on the stream, shutdown of sending on the client); any failure
  // resets the client and closes the stream, which ends the other direction too.
  auto up = [&]() -> asio::awaitable<void> {
    if (co_await copyUntilEnd(*stream, *client, stats.bytes_to_gateway, settings_)) {
      // The client has finished sending; the answer may still be on its way.
      stream->close_write();
    } else {
      abortClient(*client);
      stream->reset();
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    if (co_await awaitAck(*stream, settings_.openTimeout)) {
      stats.refused.fetch_add(1, std::memory_order_relaxed);
      abortClient(*client);
      stream->reset();
      co_return;
    }
    accepted = true;
    stats.opened.fetch_add(1, std::memory_order_relaxed);
    stats.open.fetch_add(1, std::memory_order_relaxed);
    const bool clean = co_await copyUntilEnd(*client, *stream, stats.bytes_from_gateway, settings_);
    // A stream that ends because its tunnel went away is no orderly end.
    if (clean && !t->session->is_closed()) {
      error_code ec;
      client->stream().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      abortClient(*client);
      stream->reset();
    }
  };
  co_await (up() && down());
  if (accepted) stats.open.fetch_sub(1, std::memory_order_relaxed);
  client->close();
  stream->close();
}

asio::awaitable<void> Relay::receiveDatagrams(std::shared_ptr<Listener> l) {
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer + 1);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await l->socket->async_receive_from(asio::buffer(buf.get(), kPumpBuffer + 1),
                                                          from, kUse);
    if (l->stopped || closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    if (n > tunnel::kMaxDatagram) continue;  // cannot be framed
    std::shared_ptr<Flow> f;
    if (auto it = l->flows.find(from); it != l->flows.end()) {
      f = it->second;
    } else {
      if (l->flows.size() >= settings_.maxUdpFlows) {
        l->stats.over_limit.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto t = tunnelFor(l->mapping.gateway);
      if (!t) {
        l->stats.offline.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      f = std::make_shared<Flow>(from, t->ex);
      l->flows.emplace(from, f);
      spawn(t->ex, runFlow(l, t, f));
    }
    asio::post(f->ex, [f, d = std::vector<unsigned char>(buf.get(), buf.get() + n),
                       limit = settings_.udpQueue]() mutable { f->push(std::move(d), limit); });
  }
  for (auto& [ep, f] : l->flows) asio::post(f->ex, [f = f] { f->end(); });
  l->flows.clear();
}

asio::awaitable<void> Relay::runFlow(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                     std::shared_ptr<Flow> f) {
  MappingStats& stats = l->stats;
  auto forget = [&] {
    f->end();
    asio::post(l->ex, [l, f] {
      if (auto it = l->flows.find(f->from); it != l->flows.end() && it->second == f)
        l->flows.erase(it);
    });
  };
  mux::StreamResult r =
      co_await connectStream(*t->session, l->mapping.id, "udp", settings_.openTimeout);
  if (r.ec || f->ended) {
    if (r.ec) stats.refused.fetch_add(1, std::memory_order_relaxed);
    if (r.stream) r.stream->close();
    forget();
    co_return;
  }
  auto conn = std::make_shared<tunnel::DatagramConn>(r.stream);
  f->conn = conn;
  f->last = Clock::now();
  stats.opened.fetch_add(1, std::memory_order_relaxed);
  stats.open.fetch_add(1, std::memory_order_relaxed);

  auto up = [&]() -> asio::awaitable<void> {
    while (!f->ended) {
      if (f->queue.empty()) {
        const TimePoint idleEnd = f->last + settings_.udpIdle;
        if (Clock::now() >= idleEnd) break;
        f->wake.expires_at(idleEnd);
        co_await f->wake.async_wait(kUse);
        continue;
      }
      std::vector<unsigned char> d = std::move(f->queue.front());
      f->queue.pop_front();
      f->last = Clock::now();
      conn->set_write_deadline(Clock::now() + settings_.pumpWriteTimeout);
      IoResult w = co_await conn->write_some(asio::buffer(d));
      stats.bytes_to_gateway.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
      if (w.ec) break;
    }
    f->end();
  };
  auto down = [&]() -> asio::awaitable<void> {
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer);
    for (;;) {
      IoResult rd = co_await conn->read_some(asio::buffer(buf.get(), kPumpBuffer));
      if (rd.ec) break;
      f->last = Clock::now();
      stats.bytes_from_gateway.fetch_add(static_cast<std::int64_t>(rd.n),
                                         std::memory_order_relaxed);
      // The public socket belongs to the listener's strand.
      auto d = std::make_shared<std::vector<unsigned char>>(buf.get(), buf.get() + rd.n);
      asio::post(l->ex, [l, d, to = f->from] {
        if (l->stopped) return;
        l->socket->async_send_to(asio::buffer(*d), to, [d](error_code, std::size_t) {});
      });
    }
    f->end();
  };
  co_await (up() && down());
  stats.open.fetch_sub(1, std::memory_order_relaxed);
  conn->close();
  forget();
}

void Relay::stopListener(const std::shared_ptr<Listener>& l) {
  asio::post(l->ex, [l] {
    l->stopped = true;
    error_code ignored;
    if (l->acceptor) l->acceptor->close(ignored);
    if (l->socket) l->socket->close(ignored);
  });
}

std::vector<std::string> Relay::apply(RelayConfig config) {
  std::vector<std::string> errors;
  auto next = std::make_shared<const RelayConfig>(std::move(config));
  std::vector<std::shared_ptr<Tunnel>> revoked;
  std::vector<std::shared_ptr<Listener>> stopped;
  {
    std::lock_guard lock(mu_);
    if (closing_) return errors;
    for (const auto& [id, t] : tunnels_) {
      const GatewayCredential* now = next->gateway(id);
      const GatewayCredential* before = config_->gateway(id);
      if (!now || !before || now->token_sha256 != before->token_sha256) revoked.push_back(t);
    }
    std::map<std::string, const Mapping*> wanted;
    for (const Mapping& m : next->mappings) wanted.emplace(listenerKey(m), &m);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (wanted.count(it->first)) {
        ++it;
      } else {
        stopped.push_back(it->second);
        it = listeners_.erase(it);
      }
    }
    for (const auto& [key, m] : wanted) {
      if (listeners_.count(key)) continue;
      const std::string what = "mapping " + std::to_string(m->id) + " of gateway " + m->gateway +
                               ": cannot listen on " + m->listen;
      auto at = parseListen(m->listen);
      if (!at || (m->protocol != "tcp" && m->protocol != "udp")) {
        errors.push_back(what);
        continue;
      }
      auto l = std::make_shared<Listener>();
      l->mapping = *m;
      l->ex = pick();
      error_code ec;
      if (m->protocol == "tcp") {
        const tcp::endpoint ep(at->first, at->second);
        l->acceptor.emplace(l->ex);
        l->acceptor->open(ep.protocol(), ec);
        if (!ec) l->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) l->acceptor->bind(ep, ec);
        if (!ec) l->acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) l->port = l->acceptor->local_endpoint(ec).port();
      } else {
        const udp::endpoint ep(at->first, at->second);
        l->socket.emplace(l->ex);
        l->socket->open(ep.protocol(), ec);
        if (!ec) l->socket->bind(ep, ec);
        if (!ec) l->port = l->socket->local_endpoint(ec).port();
      }
      if (ec) {
        errors.push_back(what);
        continue;
      }
      listeners_.emplace(key, l);
      // Started under the lock, so that a close() cannot finish before the task counts.
      spawn(l->ex, l->acceptor ? acceptClients(l) : receiveDatagrams(l));
    }
    config_ = next;
  }
  for (auto& t : revoked) t->session->shutdown();
  for (auto& l : stopped) stopListener(l);
  return errors;
}

std::optional<std::uint16_t> Relay::mappingPort(const std::string& gateway,
                                                std::int64_t mapping) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, l] : listeners_)
    if (l->mapping.gateway == gateway && l->mapping.id == mapping) return l->port;
  return std::nullopt;
}

bool Relay::online(const std::string& gateway) const {
  return tunnelFor(gateway) != nullptr;
}

std::string Relay::metrics() const {
  std::ostringstream o;
  auto family = [&](const char* name, const char* type, const char* help) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  };
  std::lock_guard lock(mu_);

  family("tarnwick_relay_tunnels_online", "gauge", "Tunnels online per configured gateway.");
  for (const auto& g : config_->gateways) {
    auto it = tunnels_.find(g.id);
    const bool up = it != tunnels_.end() && !it->second->session->is_closed();
    o << "tarnwick_relay_tunnels_online{gateway=\"" << escapeLabel(g.id) << "\"} " << up << '\n';
  }
  auto relayWide = [&](const char* name, const char* help, const std::atomic<std::int64_t>& v) {
    family(name, "counter", help);
    o << name << ' ' << v.load(std::memory_order_relaxed) << '\n';
  };
  relayWide("tarnwick_relay_tunnels_accepted_total", "Gateway tunnels authenticated.",
            tunnels_accepted_);
  relayWide("tarnwick_relay_auth_failures_total", "Hellos refused: unknown gateway or wrong token.",
            auth_failures_);
  relayWide("tarnwick_relay_handshake_failures_total",
            "Connections that failed TLS or sent no valid hello in time.", handshake_failures_);
  family("tarnwick_relay_connections_unauthenticated", "gauge",
         "Connections in their TLS handshake or hello.");
  o << "tarnwick_relay_connections_unauthenticated " << unauthenticated_.load() << '\n';
  relayWide("tarnwick_relay_connections_refused_total",
            "Connections closed at once: too many unauthenticated.", connections_refused_);

  struct Series {
    const char* name;
    const char* type;
    const char* help;
    const char* extra;  // a further label, or empty
    std::atomic<std::int64_t> MappingStats::*field;
  };
  static const Series series[] = {
      {"tarnwick_relay_streams_open", "gauge", "Streams open per mapping.", "",
       &MappingStats::open},
      {"tarnwick_relay_streams_opened_total", "counter", "Streams opened per mapping.", "",
       &MappingStats::opened},
      {"tarnwick_relay_bytes_total", "counter", "Payload bytes per mapping and direction.",
       "direction=\"to_gateway\"", &MappingStats::bytes_to_gateway},
      {"tarnwick_relay_bytes_total", nullptr, nullptr, "direction=\"from_gateway\"",
       &MappingStats::bytes_from_gateway},
      {"tarnwick_relay_stream_refusals_total", "counter",
       "Streams the gateway refused or did not acknowledge in time.", "", &MappingStats::refused},
      {"tarnwick_relay_clients_rejected_total", "counter",
       "Public clients turned away per mapping and reason.", "reason=\"gateway_offline\"",
       &MappingStats::offline},
      {"tarnwick_relay_clients_rejected_total", nullptr, nullptr, "reason=\"limit\"",
       &MappingStats::over_limit},
  };
  for (const Series& s : series) {
    if (s.type) family(s.name, s.type, s.help);
    for (const auto& [key, l] : listeners_) {
      o << s.name << "{gateway=\"" << escapeLabel(l->mapping.gateway) << "\",mapping=\""
        << l->mapping.id << "\",protocol=\"" << escapeLabel(l->mapping.protocol) << '"';
      if (*s.extra) o << ',' << s.extra;
      o << "} " << (l->stats.*s.field).load(std::memory_order_relaxed) << '\n';
    }
  }
  return o.str();
}

asio::awaitable<void> Relay::close() {
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(closing_, true);
    tunnels = tunnels_;
    listeners.swap(listeners_);
  }
  if (first) {
    closed_ = true;
    if (acceptor_) {
      spawn(acceptor_ex_, [](tcp::acceptor& a) -> asio::awaitable<void> {
        error_code ignored;
        a.close(ignored);
        co_return;
      }(*acceptor_));
    }
    for (auto& [key, l] : listeners) stopListener(l);
    for (auto& [id, t] : tunnels) t->session->shutdown();
    if (tasks_.load() == 0) tasks_ended_.set();
  }
  co_await tasks_ended_.wait();
}

}  // namespace tw::relay
