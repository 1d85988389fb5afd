// The tunnel's data path against the same work over direct loopback TCP and over one bare TLS
// connection (same certificate, same OpenSSL contexts and so the same cipher, the same TLS
// connection code at both ends), each case in one run with its baselines and reported as
// ratios:
//
//   bash scripts/build.sh release tunnel_bench
//   build/bench/tunnel_bench --benchmark_counters_tabular=true
//
// Path under test: a stream opened by the test relay (client role) -> TLS tunnel -> the gateway
// peer from Dial -> a target on 127.0.0.1. The io_context runs on two threads; the relay side,
// the gateway side and each target connection live on strands of their own, so that relay and
// gateway can use both cores, as on two machines. The variants of a case alternate within
// every iteration, so that noise from other work on the machine hits them alike.
//
// Cases: bulk throughput over one stream and over 64 streams, each way (tunnel_vs_tls is the
// figure); 64-byte round trips (added_p50_us over direct TCP); stream setups per second, with
// the same setups over TLS without the multiplexer as the bound for any tunnel of this shape; the
// CPU time and heap allocations of each side, one thread per side (where the time goes); the
// resident memory of 1000 idle tunnelled streams in a gateway-only process.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/ssl.h>

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/io_pool.hpp"
#include "base/socket_conn.hpp"
#include "mux/stream.hpp"
#include "relay/handshake.hpp"
#include "relay/settings.hpp"
#include "relay/streams.hpp"
#include "tunnel/local.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

// ---- Heap allocations through operator new, counted per side of the path ----
//
// Only the threads of the split layout count, each under its side's index (see Env).

namespace {
std::atomic<long long> g_side_allocs[3];
thread_local int t_side = -1;

void* counted_alloc(std::size_t n, std::size_t align) {
  if (t_side >= 0) g_side_allocs[t_side].fetch_add(1, std::memory_order_relaxed);
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n ? n : 1)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n, 0);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TcpConn = tw::SocketConn<tcp::socket>;
using tw::TlsSocket;
using ConnPtr = std::shared_ptr<tw::Conn>;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTransfer = 64 * 1024 * 1024;  // per variant and iteration
constexpr int kStreams = 64;
constexpr std::size_t kMessage = 64;  // round-trip request and response
constexpr int kIdleStreams = 1000;
// How long after the idle streams have ended their memory must be back with the system.
constexpr auto kAfterClose = std::chrono::seconds(10);
// No single transfer, round-trip block or exchange with the relay process may take longer;
// the whole run gets a watchdog too (main).
constexpr auto kIoLimit = std::chrono::seconds(60);
constexpr unsigned kRunLimitSeconds = 600;
// The tunnel's routes: the load target, and the fixture's echo.
constexpr std::int64_t kLoadRoute = 1, kEchoRoute = 2;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the whole process (every side of the path), user and system.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// ---- The negotiated cipher of every handshake on the relay's server context ----

std::mutex g_tls_mu;
std::string g_last_cipher;

void record_cipher(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  std::lock_guard l(g_tls_mu);
  g_last_cipher =
      std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
}

std::string last_cipher() {
  std::lock_guard l(g_tls_mu);
  return g_last_cipher;
}

// One CA and one relay certificate; the relay and the bare TLS server share the server
// context, the gateway and the bare TLS client build theirs from the same settings.
struct Certs {
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({"relay.test", "127.0.0.1"});
  tw::TlsSettings trust = pki.client_settings();
  std::shared_ptr<asio::ssl::context> server = tw::testing::server_context(leaf);

  Certs() { SSL_CTX_set_info_callback(server->native_handle(), record_cipher); }
};

// ---- Byte helpers over the connection concept ----

asio::awaitable<bool> read_exact(tw::Conn& c, char* p, std::size_t n,
                                 std::atomic<std::size_t>* progress = nullptr) {
  while (n > 0) {
    tw::IoResult r = co_await c.read_some(asio::buffer(p, std::min(n, kChunk)));
    if (r.ec) co_return false;
    n -= r.n;
    if (progress) progress->fetch_add(r.n, std::memory_order_relaxed);
  }
  co_return true;
}

// Reads n bytes into a reused chunk buffer.
asio::awaitable<bool> drain(tw::Conn& c, std::span<char> buf, std::size_t n,
                            std::atomic<std::size_t>* progress = nullptr) {
  while (n > 0) {
    tw::IoResult r = co_await c.read_some(asio::buffer(buf.data(), std::min(n, buf.size())));
    if (r.ec) co_return false;
    n -= r.n;
    if (progress) progress->fetch_add(r.n, std::memory_order_relaxed);
  }
  co_return true;
}

asio::awaitable<bool> write_exact(tw::Conn& c, const char* p, std::size_t n,
                                  std::atomic<std::size_t>* progress = nullptr) {
  while (n > 0) {
    tw::IoResult r = co_await c.write_some(asio::buffer(p, std::min(n, kChunk)));
    if (r.ec) co_return false;
    p += r.n;
    n -= r.n;
    if (progress) progress->fetch_add(r.n, std::memory_order_relaxed);
  }
  co_return true;
}

// ---- The load target: one command protocol served over any connection ----
//
// A command is an op byte and a 64-bit count: 'S' swallow n bytes, then answer one byte;
// 'G' send n bytes; 'R' answer n requests, each once it has arrived whole, as a server does.
// The same target serves the direct TCP clients, the
// gateway's local connections and the bare TLS connection, so every variant does the same work.

struct Command {
  char op;
  std::uint64_t n;
};

asio::awaitable<bool> send_command(tw::Conn& c, Command cmd) {
  char h[9];
  h[0] = cmd.op;
  std::memcpy(h + 1, &cmd.n, 8);
  co_return co_await write_exact(c, h, sizeof h);
}

asio::awaitable<void> serve_load(ConnPtr c) {
  // Not zeroed: the target's own cost should stay small next to what it serves.
  auto buf_ptr = std::make_unique_for_overwrite<char[]>(kChunk);
  std::span<char> buf(buf_ptr.get(), kChunk);
  for (;;) {
    char h[9];
    if (!co_await read_exact(*c, h, sizeof h)) break;
    std::uint64_t n;
    std::memcpy(&n, h + 1, 8);
    bool ok = false;
    if (h[0] == 'S') {
      ok = co_await drain(*c, buf, n) && co_await write_exact(*c, "k", 1);
    } else if (h[0] == 'G') {
      ok = true;
      for (std::uint64_t left = n; ok && left > 0;) {
        const std::size_t k = std::min<std::uint64_t>(left, buf.size());
        ok = co_await write_exact(*c, buf.data(), k);
        left -= k;
      }
    } else if (h[0] == 'R') {
      ok = true;
      for (std::uint64_t i = 0; ok && i < n; ++i)
        ok = co_await read_exact(*c, buf.data(), kMessage) &&
             co_await write_exact(*c, buf.data(), kMessage);
    }
    if (!ok) break;
  }
  c->close();
}

// The load target on a loopback TCP port; every connection on a strand of its own.
class LoadTarget {
 public:
  explicit LoadTarget(asio::io_context& io)
      : io_(io), acceptor_(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }
  void close() {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::any_io_executor strand = asio::make_strand(io_);
      auto [ec, sock] =
          co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = TcpConn::make(std::move(sock));
      asio::co_spawn(strand, serve_load(conn), asio::detached);
    }
  }
  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

// ---- The work a client does, whatever carries it ----

// A connection and the strand its work must run on.
struct Client {
  asio::any_io_executor ex;
  ConnPtr conn;
};

asio::awaitable<void> sink_transfer(ConnPtr c, std::size_t n, std::atomic<std::size_t>* progress) {
  c->set_deadline(Clock::now() + kIoLimit);
  std::vector<char> buf(kChunk, 'x');
  bool ok = co_await send_command(*c, {'S', n});
  for (std::size_t left = n; ok && left > 0;) {
    const std::size_t k = std::min(left, kChunk);
    ok = co_await write_exact(*c, buf.data(), k, progress);
    left -= k;
  }
  char ack;
  if (!ok || !co_await read_exact(*c, &ack, 1)) throw std::runtime_error("sink transfer failed");
}

asio::awaitable<void> source_transfer(ConnPtr c, std::size_t n,
                                      std::atomic<std::size_t>* progress) {
  c->set_deadline(Clock::now() + kIoLimit);
  std::vector<char> buf(kChunk);
  if (!co_await send_command(*c, {'G', n}) || !co_await drain(*c, buf, n, progress))
    throw std::runtime_error("source transfer failed");
}

// `count` round trips of kMessage bytes, each request in `pieces` writes (as a client that
// writes a header and then a body); each one's time in microseconds goes to `out`.
asio::awaitable<void> round_trips(ConnPtr c, int count, int pieces, std::vector<double>* out) {
  c->set_deadline(Clock::now() + kIoLimit);
  char msg[kMessage] = {};
  if (!co_await send_command(*c, {'R', static_cast<std::uint64_t>(count)}))
    throw std::runtime_error("round trip failed");
  const std::size_t piece = kMessage / pieces;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    bool ok = true;
    for (int p = 0; ok && p < pieces; ++p) ok = co_await write_exact(*c, msg + p * piece, piece);
    if (!ok || !co_await read_exact(*c, msg, kMessage))
      throw std::runtime_error("round trip failed");
    out->push_back(seconds_since(t0) * 1e6);
  }
}

// ---- The process around one case ----
//
// Shared (the figures): one io_context on two threads; every side works on strands of its own.
// Split (the CPU breakdown): one io_context with one thread per side, so that each side's CPU
// time can be read from its thread.

enum Side { kRelay, kGateway, kTarget, kSides };

struct Env {
  enum class Layout { shared, split };

  explicit Env(Layout layout = Layout::shared, int shared_threads = 2) {
    const int contexts = layout == Layout::split ? kSides : 1;
    for (int i = 0; i < contexts; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(ios.back()->get_executor());
    }
    const int threads_per_context = layout == Layout::split ? 1 : shared_threads;
    for (std::size_t c = 0; c < ios.size(); ++c)
      for (int i = 0; i < threads_per_context; ++i)
        threads.emplace_back([ctx = ios[c].get(), side = contexts == 1 ? -1 : int(c)] {
          t_side = side;
          ctx->run();
        });
    // Named for profilers: perf report --sort comm.
    static const char* const names[kSides] = {"relay", "gateway", "target"};
    if (layout == Layout::split)
      for (int i = 0; i < kSides; ++i) pthread_setname_np(threads[i].native_handle(), names[i]);
  }
  ~Env() { stop(); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  void stop() {
    work.clear();
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  asio::io_context& io(Side side) { return *ios[ios.size() == 1 ? 0 : side]; }
  asio::any_io_executor strand(Side side) { return asio::make_strand(io(side)); }

  // Split layout only.
  double cpu_seconds(Side side) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(threads[side].native_handle(), &id) != 0 ||
        clock_gettime(id, &ts) != 0)
      return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // Runs `a` on `ex` and waits for it on the calling (non-io) thread.
  template <class T>
  T run(asio::any_io_executor ex, asio::awaitable<T> a) {
    return asio::co_spawn(ex, std::move(a), asio::use_future).get();
  }

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

// A direct connection from the relay's side to the target.
Client tcp_client(Env& env, tcp::endpoint ep) {
  auto strand = env.strand(kRelay);
  tcp::socket s(strand);
  s.connect(ep);
  s.set_option(tcp::no_delay(true));
  return {strand, TcpConn::make(std::move(s))};
}

// ---- One bare TLS connection: the relay's server context against the gateway's dial ----

// The relay's accept path: the same connection type and server context as the tunnel's.
asio::awaitable<std::shared_ptr<TlsSocket>> tls_accept(tcp::acceptor* acceptor,
                                                       std::shared_ptr<asio::ssl::context> ctx) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await acceptor->async_accept(sock, asio::use_awaitable);
  auto conn = tw::relay::makeTlsConn(std::move(sock), *ctx);
  if (co_await tw::relay::serverHandshake(*conn))
    throw std::runtime_error("bare TLS accept failed");
  co_return conn;
}

asio::awaitable<std::shared_ptr<TlsSocket>> tls_dial(std::string address, tw::TlsSettings trust) {
  tw::CancelScope scope(co_await asio::this_coro::executor);
  auto r = co_await tw::tunnel::connectRelay(scope, address, "relay.test", trust,
                                             std::chrono::seconds(5));
  if (r.ec) throw std::runtime_error("bare TLS dial failed");
  co_return r.conn;
}

// The gateway's two pumps between a connection and the target, without the multiplexer; the
// first to end closes both sides, as the peer does.
asio::awaitable<void> pump_then_close(ConnPtr dst, ConnPtr src,
                                      std::atomic<std::int64_t>* counter) {
  const std::string_view protocol = "tcp";
  co_await tw::tunnel::copyPackets(*dst, *src, *counter, protocol, tw::tunnel::Settings{});
  dst->close();
  src->close();
}

// The target is dialled as the gateway dials it, with the same socket options.
asio::awaitable<void> forward(ConnPtr remote, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  tw::tunnel::LocalDial d = co_await tw::tunnel::dialLocal(
      co_await asio::this_coro::executor, {"tcp", target}, tw::tunnel::Settings{}.localDialTimeout);
  if (d.ec) throw std::runtime_error("forwarder: target dial failed: " + d.ec.message());
  ConnPtr local = std::move(d.conn);
  std::atomic<std::int64_t> in{0}, out{0};
  co_await (pump_then_close(local, remote, &in) && pump_then_close(remote, local, &out));
}

// What the client end of a bare TLS connection runs.
using TlsServe = std::function<asio::awaitable<void>(ConnPtr)>;

// Forwards everything to `target` with the gateway's pumps: the tunnel's work less the
// multiplexer.
TlsServe forwarding_to(std::string target) {
  return [target](ConnPtr c) { return forward(std::move(c), target); };
}

// The server end drives the work, as the relay does. The client end serves the load target's
// commands itself, or runs `serve`.
struct BareTls {
  Client server;
  Client client;
  std::string cipher;

  BareTls(Env& env, const Certs& certs, TlsServe serve = serve_load) {
    tcp::acceptor acceptor(env.io(kRelay), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    server.ex = env.strand(kRelay);
    client.ex = env.strand(kGateway);
    auto accepted =
        asio::co_spawn(server.ex, tls_accept(&acceptor, certs.server), asio::use_future);
    auto dialled = asio::co_spawn(client.ex, tls_dial(address, certs.trust), asio::use_future);
    client.conn = dialled.get();
    server.conn = accepted.get();
    cipher = last_cipher();
    asio::co_spawn(client.ex, serve(client.conn), asio::detached);
  }
  ~BareTls() {
    server.conn->close();
    client.conn->close();
  }
};

// ---- The tunnel: the test relay and a gateway peer dialled with the real Dial ----

asio::awaitable<std::shared_ptr<tw::mux::Stream>> open_stream(
    std::shared_ptr<tw::tools::RelayTunnel> t, std::int64_t mapping) {
  std::string protocol = "tcp";
  tw::mux::StreamResult r = co_await t->connect(mapping, protocol);
  if (r.ec) throw std::runtime_error("tunnel stream refused: " + r.ec.message());
  co_return r.stream;
}

// The relay side runs its multiplexer as the relay program does (its windows may grow).
tw::tools::RelayOptions relay_options() {
  tw::tools::RelayOptions o;
  o.mux = tw::relay::Settings{}.mux;
  return o;
}

struct Tunnel {
  Env& env;
  tw::tools::TestRelay relay;
  tw::CancelScope scope;
  std::shared_ptr<tw::tunnel::GatewayPeer> peer;
  std::shared_ptr<tw::tools::RelayTunnel> relay_side;
  std::string cipher;

  Tunnel(Env& env, const Certs& certs, tw::tunnel::Targets targets)
      : env(env),
        relay(env.io(kRelay).get_executor(), certs.server, relay_options()),
        scope(env.io(kGateway).get_executor()) {
    auto [ec, p] =
        env.run(env.strand(kGateway),
                tw::tunnel::Dial(scope, relay.address(), "relay.test", &certs.trust, "bench",
                                 "token", std::move(targets), tw::tunnel::Settings{}));
    if (ec) throw std::runtime_error("dial failed: " + ec.message());
    peer = std::move(p);
    cipher = last_cipher();
    relay_side = env.run(relay.executor(), relay.next_tunnel());
  }
  // Before the io_context stops.
  void close() {
    env.run(env.io(kGateway).get_executor(), peer->Close());
    env.run(env.io(kRelay).get_executor(), relay.close());
  }

  Client stream(std::int64_t mapping) {
    return {relay.executor(), env.run(relay.executor(), open_stream(relay_side, mapping))};
  }
};

tcp::endpoint endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// ---- Bulk transfers: one stream each way, and 64 streams at once ----

enum Variant { kTcp, kTls, kTun, kVariants };
const char* const kVariantName[] = {"tcp", "tls", "tunnel"};

using Transfer = asio::awaitable<void> (*)(ConnPtr, std::size_t, std::atomic<std::size_t>*);

// Runs one transfer of `total` bytes split over `clients`, all at once; returns the seconds and
// the least progress of any client, at the moment half of everything had moved, relative to
// its fair share of that half (1 = perfectly even).
struct Round {
  double seconds = 0;
  double least_share_at_half = 1;
};

Round transfer_round(Env& env, std::vector<Client>& clients, std::size_t total, Transfer work) {
  const std::size_t each = total / clients.size();
  std::vector<std::atomic<std::size_t>> progress(clients.size());
  std::vector<std::future<void>> done;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < clients.size(); ++i)
    done.push_back(
        asio::co_spawn(clients[i].ex, work(clients[i].conn, each, &progress[i]), asio::use_future));
  Round r;
  if (clients.size() > 1) {
    for (;;) {
      std::size_t sum = 0;
      for (auto& p : progress) sum += p.load(std::memory_order_relaxed);
      if (sum >= total / 2 || seconds_since(t0) > 60) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::size_t least = total;
    for (auto& p : progress) least = std::min(least, p.load(std::memory_order_relaxed));
    r.least_share_at_half = static_cast<double>(least) / (static_cast<double>(each) / 2);
  }
  for (auto& f : done) f.get();
  r.seconds = seconds_since(t0);
  return r;
}

// Arg 0: relay -> local sink; 1: local source -> relay. Besides direct TCP, bare TLS and the
// tunnel, a TLS connection per stream whose gateway end forwards to the target with the
// gateway's pumps: the tunnel less the multiplexer, which bounds what any tunnel of this shape
// reaches here.
void BM_Bulk(benchmark::State& state, int streams) {
  const bool to_local = state.range(0) == 0;
  const Transfer work = to_local ? sink_transfer : source_transfer;
  Env env;
  Certs certs;
  LoadTarget target(env.io(kTarget));
  BareTls bare(env, certs);
  // Without the multiplexer each stream needs a TLS connection of its own.
  std::vector<std::unique_ptr<BareTls>> forwarding;
  for (int i = 0; i < streams; ++i)
    forwarding.push_back(std::make_unique<BareTls>(env, certs, forwarding_to(target.address())));
  Tunnel tun(env, certs, {{kLoadRoute, tw::tunnel::Target{"tcp", target.address()}}});

  constexpr int kFwd = kVariants, kRows = kVariants + 1;
  const char* const row_name[kRows] = {kVariantName[kTcp], kVariantName[kTls], kVariantName[kTun],
                                       "tls_forwarded"};
  std::vector<Client> clients[kRows];
  for (int i = 0; i < streams; ++i) {
    clients[kTcp].push_back(tcp_client(env, target.endpoint()));
    clients[kTun].push_back(tun.stream(kLoadRoute));
    clients[kFwd].push_back(forwarding[i]->server);
  }
  // The bare TLS baseline is always one connection.
  clients[kTls].push_back(bare.server);

  for (int v = 0; v < kRows; ++v) transfer_round(env, clients[v], kTransfer / 8, work);

  std::vector<double> rate[kRows], vs_tls, vs_tcp, vs_fwd;
  double least_share = 1;
  int it = 0;
  for (auto _ : state) {
    double secs[kRows];
    // A different row goes first each time.
    for (int k = 0; k < kRows; ++k) {
      const int v = (k + it) % kRows;
      Round r = transfer_round(env, clients[v], kTransfer, work);
      secs[v] = r.seconds;
      if (v == kTun) least_share = std::min(least_share, r.least_share_at_half);
    }
    ++it;
    for (int v = 0; v < kRows; ++v) rate[v].push_back(kTransfer / secs[v] / 1e6);
    vs_tls.push_back(secs[kTls] / secs[kTun]);
    vs_tcp.push_back(secs[kTcp] / secs[kTun]);
    vs_fwd.push_back(secs[kFwd] / secs[kTun]);
    state.SetIterationTime(secs[kTun]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  for (int v = 0; v < kRows; ++v)
    state.counters[std::string(row_name[v]) + "_MBps"] = median(rate[v]);
  state.counters["tunnel_vs_tls"] = median(vs_tls);
  state.counters["tunnel_vs_tcp"] = median(vs_tcp);
  state.counters["tunnel_vs_tls_forwarded"] = median(vs_fwd);
  if (streams > 1) state.counters["least_stream_share_at_half"] = least_share;
  state.SetLabel(tun.cipher == bare.cipher ? tun.cipher : tun.cipher + " vs " + bare.cipher);
  tun.close();
  target.close();
  env.stop();
}
BENCHMARK_CAPTURE(BM_Bulk, one_stream, 1)
    ->ArgName("to_local0_from_local1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, streams_64, kStreams)
    ->ArgName("to_local0_from_local1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Small request/response round trips ----

// Arg: writes per request. Two writes meet Nagle's algorithm wherever a hop leaves it on, at
// up to a delayed acknowledgement per round trip; fewer round trips keep that case bounded.
void BM_RoundTrip(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const int blocks = pieces == 1 ? 10 : 4, per_block = pieces == 1 ? 1000 : 25;
  Env env;
  Certs certs;
  LoadTarget target(env.io(kTarget));
  BareTls bare(env, certs);
  Tunnel tun(env, certs, {{kLoadRoute, tw::tunnel::Target{"tcp", target.address()}}});
  Client clients[kVariants] = {tcp_client(env, target.endpoint()), bare.server,
                               tun.stream(kLoadRoute)};
  std::vector<double> us[kVariants];
  for (auto _ : state) {
    for (int v = 0; v < kVariants; ++v) {
      std::vector<double> warm;
      env.run(clients[v].ex, round_trips(clients[v].conn, per_block / 5, pieces, &warm));
    }
    for (int b = 0; b < blocks; ++b)
      for (int k = 0; k < kVariants; ++k) {
        const int v = (k + b) % kVariants;
        env.run(clients[v].ex, round_trips(clients[v].conn, per_block, pieces, &us[v]));
      }
  }
  double p50[kVariants], p99[kVariants];
  for (int v = 0; v < kVariants; ++v) {
    std::sort(us[v].begin(), us[v].end());
    p50[v] = percentile(us[v], 0.50);
    p99[v] = percentile(us[v], 0.99);
    state.counters[std::string(kVariantName[v]) + "_p50_us"] = p50[v];
    state.counters[std::string(kVariantName[v]) + "_p99_us"] = p99[v];
  }
  state.counters["added_p50_us"] = p50[kTun] - p50[kTcp];
  state.counters["added_p99_us"] = p99[kTun] - p99[kTcp];
  // The path's own hops are one TLS connection and one TCP connection to the target: what the
  // tunnel adds beyond them.
  state.counters["added_over_hops_p50_us"] = p50[kTun] - p50[kTls] - p50[kTcp];
  state.counters["round_trips"] = static_cast<double>(us[kTun].size());
  state.SetLabel(std::to_string(kMessage) + " B request in " + std::to_string(pieces) +
                 " write(s), " + std::to_string(kMessage) + " B response");
  tun.close();
  target.close();
  env.stop();
}
BENCHMARK(BM_RoundTrip)
    ->ArgName("writes_per_request")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Stream setup: open, open record, local dial, ack, first byte back ----

struct SetupWork {
  int budget;  // setups left to claim
  Clock::time_point deadline;
  int done = 0;
  std::vector<double> us;  // each setup's time
};

// One setup after another until the shared budget or the deadline runs out. All tunnel workers
// share the relay strand, so `work` needs no lock there; each TCP worker gets its own SetupWork.
asio::awaitable<void> tunnel_setups(std::shared_ptr<tw::tools::RelayTunnel> t, SetupWork* work) {
  std::string protocol = "tcp";
  char byte = 'x';
  while (work->budget > 0 && Clock::now() < work->deadline) {
    --work->budget;
    const auto t0 = Clock::now();
    // As the relay serves a client that speaks first: its byte follows the open at once, and
    // the answer is read after the ack.
    tw::mux::StreamResult r = co_await tw::relay::openStream(*t->session, kEchoRoute, protocol);
    if (r.ec) throw std::runtime_error("tunnel setup failed: " + r.ec.message());
    if (!co_await write_exact(*r.stream, &byte, 1))
      throw std::runtime_error("tunnel setup: the first byte did not go out");
    if (auto ec = co_await tw::relay::awaitAck(*r.stream))
      throw std::runtime_error("tunnel setup refused: " + ec.message());
    if (!co_await read_exact(*r.stream, &byte, 1))
      throw std::runtime_error("tunnel setup: no first byte");
    r.stream->close();
    work->us.push_back(seconds_since(t0) * 1e6);
    ++work->done;
  }
}

asio::awaitable<void> tcp_setups(tcp::endpoint ep, SetupWork* work) {
  auto ex = co_await asio::this_coro::executor;
  char byte = 'x';
  while (work->budget > 0 && Clock::now() < work->deadline) {
    --work->budget;
    const auto t0 = Clock::now();
    tcp::socket s(ex);
    co_await s.async_connect(ep, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    auto c = TcpConn::make(std::move(s));
    if (!co_await write_exact(*c, &byte, 1) || !co_await read_exact(*c, &byte, 1))
      throw std::runtime_error("tcp setup: no first byte");
    c->close();
    work->us.push_back(seconds_since(t0) * 1e6);
    ++work->done;
  }
}

// Ends a local connection in order, as the gateway's pumps do once the stream has ended: the
// target sees the end of its input, answers with its own end, then the socket is closed.
asio::awaitable<void> end_in_order(ConnPtr local) {
  tw::tunnel::shutdownSend(*local);
  char byte;
  while (!(co_await local->read_some(asio::buffer(&byte, 1))).ec) {
  }
  local->close();
}

// The gateway end of a setup over TLS without the multiplexer: for each byte from the relay's
// end, a local connection dialled as the gateway dials it, the byte through it and back, the
// byte back to the relay's end, and the orderly end beside the next setup.
asio::awaitable<void> forward_setups(ConnPtr remote, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  char byte;
  while (co_await read_exact(*remote, &byte, 1)) {
    tw::tunnel::LocalDial d = co_await tw::tunnel::dialLocal(
        ex, {"tcp", target}, tw::tunnel::Settings{}.localDialTimeout);
    if (d.ec) break;
    ConnPtr local = std::move(d.conn);
    const bool ok = co_await write_exact(*local, &byte, 1) && co_await read_exact(*local, &byte, 1);
    asio::co_spawn(ex, end_in_order(local), asio::detached);
    if (!ok || !co_await write_exact(*remote, &byte, 1)) break;
  }
  remote->close();
}

asio::awaitable<void> forwarded_setups(ConnPtr c, SetupWork* work) {
  char byte = 'x';
  while (work->budget > 0 && Clock::now() < work->deadline) {
    --work->budget;
    const auto t0 = Clock::now();
    if (!co_await write_exact(*c, &byte, 1) || !co_await read_exact(*c, &byte, 1))
      throw std::runtime_error("forwarded setup: no first byte");
    work->us.push_back(seconds_since(t0) * 1e6);
    ++work->done;
  }
}

struct SetupRound {
  int done = 0;
  double seconds = 0;
  double cpu = 0;          // the whole process
  std::vector<double> us;  // each setup's time
};

constexpr auto kSetupLimit = std::chrono::seconds(3);  // per round

SetupRound tunnel_setup_round(Tunnel& tun, int parallel, int budget) {
  SetupWork w{budget, Clock::now() + kSetupLimit, 0, {}};
  std::vector<std::future<void>> f;
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  for (int i = 0; i < parallel; ++i)
    f.push_back(
        asio::co_spawn(tun.relay.executor(), tunnel_setups(tun.relay_side, &w), asio::use_future));
  for (auto& x : f) x.get();
  return {w.done, seconds_since(t0), cpu_seconds() - c0, std::move(w.us)};
}

// One worker per connection (direct TCP: per endpoint dialled anew), each on a strand of its
// own; `setups` is tcp_setups or forwarded_setups.
template <class Link>
SetupRound parallel_setup_round(const std::vector<Link>& links,
                                asio::awaitable<void> (*setups)(Link, SetupWork*),
                                const std::vector<asio::any_io_executor>& strands, int budget) {
  const int parallel = static_cast<int>(links.size());
  std::vector<SetupWork> w(parallel,
                           SetupWork{budget / parallel, Clock::now() + kSetupLimit, 0, {}});
  std::vector<std::future<void>> f;
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  for (int i = 0; i < parallel; ++i)
    f.push_back(asio::co_spawn(strands[i], setups(links[i], &w[i]), asio::use_future));
  for (auto& x : f) x.get();
  SetupRound r{0, seconds_since(t0), cpu_seconds() - c0, {}};
  for (auto& x : w) {
    r.done += x.done;
    r.us.insert(r.us.end(), x.us.begin(), x.us.end());
  }
  return r;
}

SetupRound tcp_setup_round(Env& env, tcp::endpoint ep, int parallel, int budget) {
  std::vector<asio::any_io_executor> strands;
  for (int i = 0; i < parallel; ++i) strands.push_back(env.strand(kRelay));
  return parallel_setup_round(std::vector<tcp::endpoint>(parallel, ep), tcp_setups, strands,
                              budget);
}

// Setups over TLS connections whose gateway end dials the target for each one and ends it in
// order, as the gateway does, but without the multiplexer, the open record or the ack: what any
// tunnel of this shape pays per setup on this machine. One connection per setup in flight.
struct ForwardedSetups {
  std::vector<std::unique_ptr<BareTls>> links;
  std::vector<ConnPtr> conns;
  std::vector<asio::any_io_executor> strands;

  ForwardedSetups(Env& env, const Certs& certs, const std::string& target, int parallel) {
    for (int i = 0; i < parallel; ++i) {
      links.push_back(std::make_unique<BareTls>(
          env, certs, [target](ConnPtr c) { return forward_setups(std::move(c), target); }));
      conns.push_back(links.back()->server.conn);
      strands.push_back(links.back()->server.ex);
    }
  }
  SetupRound round(int budget) {
    return parallel_setup_round(conns, forwarded_setups, strands, budget);
  }
};

// Arg: setups in flight at once. Rows: direct TCP, the tunnel, and TLS forwarded without the
// multiplexer (ForwardedSetups), which bounds the tunnel here.
void BM_StreamSetup(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  const int per_round = parallel == 1 ? 500 : 3000;
  constexpr int kRounds = 3;
  Env env;
  Certs certs;
  tw::tunnel::testing::TcpTarget echo(env.io(kTarget).get_executor());
  const tcp::endpoint echo_ep = endpoint_of(echo.address());
  Tunnel tun(env, certs, {{kEchoRoute, tw::tunnel::Target{"tcp", echo.address()}}});
  ForwardedSetups forwarded(env, certs, echo.address(), parallel);

  // The bare TLS slot holds the forwarded row.
  const char* const row_name[kVariants] = {"tcp", "tls_forwarded", "tunnel"};
  auto setup_round = [&](int v, int budget) {
    if (v == kTcp) return tcp_setup_round(env, echo_ep, parallel, budget);
    if (v == kTls) return forwarded.round(budget);
    return tunnel_setup_round(tun, parallel, budget);
  };
  std::vector<double> rate[kVariants], us[kVariants];
  double cpu[kVariants] = {};
  for (auto _ : state) {
    for (int v = 0; v < kVariants; ++v) setup_round(v, parallel * 4);
    // A different row goes first each round.
    for (int r = 0; r < kRounds; ++r)
      for (int k = 0; k < kVariants; ++k) {
        const int v = (k + r) % kVariants;
        SetupRound x = setup_round(v, per_round);
        rate[v].push_back(x.done / x.seconds);
        us[v].insert(us[v].end(), x.us.begin(), x.us.end());
        cpu[v] += x.cpu;
      }
  }
  for (int v = 0; v < kVariants; ++v) {
    const std::string name = row_name[v];
    std::sort(us[v].begin(), us[v].end());
    state.counters[name + "_per_s"] = median(rate[v]);
    state.counters[name + "_p50_us"] = percentile(us[v], 0.5);
    // CPU of every side of the path per setup: what bounds the rate once the machine is busy.
    state.counters[name + "_cpu_us"] = cpu[v] * 1e6 / static_cast<double>(us[v].size());
  }
  state.counters["tunnel_vs_tcp"] = median(rate[kTun]) / median(rate[kTcp]);
  state.counters["tls_forwarded_vs_tcp"] = median(rate[kTls]) / median(rate[kTcp]);
  state.counters["tunnel_vs_tls_forwarded"] = median(rate[kTun]) / median(rate[kTls]);
  tun.close();
  env.stop();
}
BENCHMARK(BM_StreamSetup)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Where the CPU goes: each side on a thread of its own ----
//
// Arg 0: bulk transfer relay -> local sink, 1: local source -> relay (ns per byte); 2: stream
// setups, 64 in flight (us per setup); with heap allocations (operator new) per setup or per 64
// KiB. For the tunnel the sides are the relay (driver, TLS, client-role multiplexer), the gateway
// (TLS, server-role multiplexer, peer, pumps, local socket) and the target. The bare TLS connection
// puts its server end with the driver on the relay's thread and its client end, which is the sink
// itself, on the gateway's; "tls_pumps" is the same TLS connection whose client end forwards to the
// target with the gateway's pumps (the tunnel less the multiplexer), and for setups
// "tls_forwarded" is ForwardedSetups; direct TCP has the driver on the relay's thread and the
// target on its own.

struct SideCpu {
  Env& env;
  double start[kSides];
  long long allocs_start[kSides];
  explicit SideCpu(Env& e) : env(e) {
    for (int s = 0; s < kSides; ++s) {
      start[s] = env.cpu_seconds(Side(s));
      allocs_start[s] = g_side_allocs[s].load();
    }
  }
  double used(Side s) const { return env.cpu_seconds(s) - start[s]; }
  double allocs(Side s) const {
    return static_cast<double>(g_side_allocs[s].load() - allocs_start[s]);
  }
};

void BM_CpuBySide(benchmark::State& state) {
  const bool setups = state.range(0) == 2;
  const Transfer work = state.range(0) == 0 ? sink_transfer : source_transfer;
  Env env(Env::Layout::split);
  Certs certs;
  LoadTarget target(env.io(kTarget));
  BareTls bare(env, certs);
  BareTls forwarding(env, certs, forwarding_to(target.address()));
  tw::tunnel::testing::TcpTarget echo(env.io(kTarget).get_executor());
  const tcp::endpoint echo_ep = endpoint_of(echo.address());
  Tunnel tun(env, certs,
             {{kLoadRoute, tw::tunnel::Target{"tcp", target.address()}},
              {kEchoRoute, tw::tunnel::Target{"tcp", echo.address()}}});
  const char* const side_name[kSides] = {"relay", "gateway", "target"};

  for (auto _ : state) {
    if (setups) {
      constexpr int kParallel = 64, kSetups = 3000;
      tunnel_setup_round(tun, kParallel, 256);
      tcp_setup_round(env, echo_ep, kParallel, 256);
      SideCpu tun_cpu(env);
      const int tun_done = tunnel_setup_round(tun, kParallel, kSetups).done;
      for (int s = 0; s < kSides; ++s) {
        state.counters[std::string("tunnel_") + side_name[s] + "_us"] =
            tun_cpu.used(Side(s)) * 1e6 / tun_done;
        state.counters[std::string("tunnel_") + side_name[s] + "_allocs"] =
            tun_cpu.allocs(Side(s)) / tun_done;
      }
      SideCpu tcp_cpu(env);
      const int tcp_done = tcp_setup_round(env, echo_ep, kParallel, kSetups).done;
      state.counters["tcp_client_us"] = tcp_cpu.used(kRelay) * 1e6 / tcp_done;
      state.counters["tcp_client_allocs"] = tcp_cpu.allocs(kRelay) / tcp_done;
      state.counters["tcp_target_us"] = tcp_cpu.used(kTarget) * 1e6 / tcp_done;
      ForwardedSetups forwarded(env, certs, echo.address(), kParallel);
      forwarded.round(256);
      SideCpu fwd_cpu(env);
      const int fwd_done = forwarded.round(kSetups).done;
      for (int s = 0; s < kSides; ++s)
        state.counters[std::string("tls_forwarded_") + side_name[s] + "_us"] =
            fwd_cpu.used(Side(s)) * 1e6 / fwd_done;
    } else {
      constexpr int kRounds = 3;
      std::vector<Client> tun_client{tun.stream(kLoadRoute)}, tls_client{bare.server},
          fwd_client{forwarding.server}, tcp_client_v{tcp_client(env, target.endpoint())};
      for (auto* c : {&tun_client, &tls_client, &fwd_client, &tcp_client_v})
        transfer_round(env, *c, kTransfer / 8, work);
      const double bytes = static_cast<double>(kRounds) * kTransfer;
      SideCpu tun_cpu(env);
      for (int i = 0; i < kRounds; ++i) transfer_round(env, tun_client, kTransfer, work);
      for (int s = 0; s < kSides; ++s) {
        state.counters[std::string("tunnel_") + side_name[s] + "_ns_per_B"] =
            tun_cpu.used(Side(s)) * 1e9 / bytes;
        state.counters[std::string("tunnel_") + side_name[s] + "_allocs_per_64KiB"] =
            tun_cpu.allocs(Side(s)) / (bytes / kChunk);
      }
      SideCpu tls_cpu(env);
      for (int i = 0; i < kRounds; ++i) transfer_round(env, tls_client, kTransfer, work);
      state.counters["tls_server_ns_per_B"] = tls_cpu.used(kRelay) * 1e9 / bytes;
      state.counters["tls_client_ns_per_B"] = tls_cpu.used(kGateway) * 1e9 / bytes;
      SideCpu fwd_cpu(env);
      for (int i = 0; i < kRounds; ++i) transfer_round(env, fwd_client, kTransfer, work);
      state.counters["tls_pumps_relay_ns_per_B"] = fwd_cpu.used(kRelay) * 1e9 / bytes;
      state.counters["tls_pumps_gateway_ns_per_B"] = fwd_cpu.used(kGateway) * 1e9 / bytes;
      SideCpu tcp_cpu(env);
      for (int i = 0; i < kRounds; ++i) transfer_round(env, tcp_client_v, kTransfer, work);
      state.counters["tcp_client_ns_per_B"] = tcp_cpu.used(kRelay) * 1e9 / bytes;
      state.counters["tcp_target_ns_per_B"] = tcp_cpu.used(kTarget) * 1e9 / bytes;
    }
  }
  tun.close();
  target.close();
  env.stop();
}
BENCHMARK(BM_CpuBySide)
    ->ArgName("to_local0_from_local1_setups2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Resident memory of idle tunnelled streams ----
//
// The relay and the local target run in a child process (the relay's machine), so that the
// resident set of this process holds the gateway side only. The child is forked while this
// process has no other threads.

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Freed memory that the allocator kept would absorb new allocations without showing up.
long settled_resident_bytes() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  malloc_trim(0);
  return resident_bytes();
}

// Bytes handed out by the allocator, touched or not (the pumps' buffers mostly are not).
long heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

void put(int fd, const void* p, std::size_t n) {
  if (::write(fd, p, n) != static_cast<ssize_t>(n)) _exit(3);
}
void get(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, std::chrono::milliseconds(kIoLimit).count()) != 1)
      throw std::runtime_error("relay process silent");
    const ssize_t k = ::read(fd, c, n);
    if (k <= 0) throw std::runtime_error("relay process gone");
    c += k;
    n -= static_cast<std::size_t>(k);
  }
}

asio::awaitable<void> open_idle(std::shared_ptr<tw::tools::RelayTunnel> t, int count,
                                std::vector<std::shared_ptr<tw::mux::Stream>>* held) {
  for (int i = 0; i < count; ++i) {
    std::string protocol = "tcp";
    tw::mux::StreamResult r = co_await t->connect(kEchoRoute, protocol);
    if (r.ec) throw std::runtime_error("idle stream refused");
    held->push_back(r.stream);
  }
}

asio::awaitable<void> one_round_trip(std::shared_ptr<tw::mux::Stream> s) {
  char msg[kMessage] = {};
  if (!co_await write_exact(*s, msg, kMessage) || !co_await read_exact(*s, msg, kMessage))
    throw std::runtime_error("idle stream round trip failed");
}

[[noreturn]] void relay_process(const Certs& certs, int to_gateway, int from_gateway) {
  try {
    Env env(Env::Layout::shared, 1);
    tw::tools::TestRelay relay(env.io(kRelay).get_executor(), certs.server);
    tw::tunnel::testing::TcpTarget echo(env.io(kTarget).get_executor());
    const std::uint16_t ports[2] = {relay.port(), endpoint_of(echo.address()).port()};
    put(to_gateway, ports, sizeof ports);
    auto t = env.run(relay.executor(), relay.next_tunnel());
    std::vector<std::shared_ptr<tw::mux::Stream>> held;
    char cmd;
    get(from_gateway, &cmd, 1);  // 'O': the gateway has measured its start
    // A few openers at a time, well inside the accept backlog.
    std::vector<std::future<void>> f;
    std::vector<std::shared_ptr<tw::mux::Stream>> part[10];
    for (auto& p : part)
      f.push_back(
          asio::co_spawn(relay.executor(), open_idle(t, kIdleStreams / 10, &p), asio::use_future));
    for (auto& x : f) x.get();
    for (auto& p : part) held.insert(held.end(), p.begin(), p.end());
    put(to_gateway, "E", 1);
    get(from_gateway, &cmd, 1);  // 'R': one round trip on every stream
    for (auto& s : held) env.run(relay.executor(), one_round_trip(s));
    put(to_gateway, "R", 1);
    get(from_gateway, &cmd, 1);  // 'C': close every stream
    for (auto& s : held) s->close();
    held.clear();
    get(from_gateway, &cmd, 1);  // 'Q'
    env.run(env.io(kRelay).get_executor(), relay.close());
    env.stop();
  } catch (...) {
    _exit(2);
  }
  _exit(0);
}

void BM_IdleStreamMemory(benchmark::State& state) {
  Certs certs;
  for (auto _ : state) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(up[0]);
      close(down[1]);
      relay_process(certs, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    std::uint16_t ports[2];
    get(up[0], ports, sizeof ports);
    double idle = 0, after_rtt = 0, heap = 0, after_close = 0;
    std::int64_t live = 0;
    {
      Env env;
      // As the gateway program does at start.
      tw::reserveSockets(env.io(kGateway), 1024);
      tw::CancelScope scope(env.io(kGateway).get_executor());
      tw::tunnel::Targets targets{
          {kEchoRoute, tw::tunnel::Target{"tcp", "127.0.0.1:" + std::to_string(ports[1])}}};
      auto [ec, peer] = env.run(
          env.strand(kGateway),
          tw::tunnel::Dial(scope, "127.0.0.1:" + std::to_string(ports[0]), "relay.test",
                           &certs.trust, "bench", "token", targets, tw::tunnel::Settings{}));
      if (ec) throw std::runtime_error("dial failed");
      const long before = settled_resident_bytes();
      const long heap_before = heap_bytes();
      put(down[1], "O", 1);
      char ev;
      get(up[0], &ev, 1);
      live = peer->ActiveStreams();
      idle = static_cast<double>(settled_resident_bytes() - before) / kIdleStreams;
      heap = static_cast<double>(heap_bytes() - heap_before) / kIdleStreams;
      put(down[1], "R", 1);
      get(up[0], &ev, 1);
      after_rtt = static_cast<double>(settled_resident_bytes() - before) / kIdleStreams;
      // The tunnel must give the memory back by itself: no trim of ours this time.
      put(down[1], "C", 1);
      const auto bound = Clock::now() + kIoLimit;
      while (peer->ActiveStreams() > 0 && Clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (peer->ActiveStreams() > 0) throw std::runtime_error("streams did not end");
      std::this_thread::sleep_for(kAfterClose);
      after_close = static_cast<double>(resident_bytes() - before);
      env.run(env.io(kGateway).get_executor(), peer->Close());
    }
    put(down[1], "Q", 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(up[0]);
    close(down[1]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("relay process failed");
    state.counters["live_streams"] = static_cast<double>(live);
    state.counters["rss_bytes_per_idle_stream"] = idle;
    state.counters["heap_bytes_per_idle_stream"] = heap;
    state.counters["rss_bytes_per_stream_after_one_round_trip"] = after_rtt;
    state.counters["rss_growth_bytes_10s_after_all_closed"] = after_close;
  }
  state.SetLabel("gateway process only; relay and target in a child process");
}
BENCHMARK(BM_IdleStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The negotiated cipher of the tunnel and of the bare connection, for the output's header.
void describe_tls() {
  Env env;
  Certs certs;
  LoadTarget target(env.io(kTarget));
  std::string tunnel, bare;
  {
    Tunnel tun(env, certs, {{kLoadRoute, tw::tunnel::Target{"tcp", target.address()}}});
    tunnel = tun.cipher;
    tun.close();
  }
  {
    BareTls b(env, certs);
    bare = b.cipher;
  }
  target.close();
  env.stop();
  benchmark::AddCustomContext("tunnel_tls", tunnel);
  benchmark::AddCustomContext("bare_tls", bare);
  benchmark::AddCustomContext(
      "threads", "io_context on 2 threads; relay side, gateway side and targets on own strands");
}

}  // namespace

int main(int argc, char** argv) {
  alarm(kRunLimitSeconds);  // a stuck case ends the run instead of hanging it
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  describe_tls();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
