// The multiplexer's data path against plain loopback TCP, in the same run: one stream each way,
// 256 streams at once, heap allocations per data frame, and the memory of an idle stream.
//
//   build-mux/bench/mux_bench --benchmark_counters_tabular=true
//
// Compare the bytes_per_second of the Mux rows with BM_Tcp's, and with BM_TcpCredited's (plain
// TCP carrying the protocol's headers and window credit and nothing else); the machines are
// shared, so ratios within one run are what counts.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/io_pool.hpp"
#include "base/socket_conn.hpp"
#include "mux/session.hpp"

// ---- Counting every heap allocation of the process ----

namespace {
std::atomic<long long> g_allocs{0};
std::atomic<long long> g_live_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) /
                                                                static_cast<std::size_t>(a) *
                                                                static_cast<std::size_t>(a));
  if (!p) throw std::bad_alloc();
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  operator delete(p);
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tw::IoResult;
using TcpConn = tw::SocketConn<tcp::socket>;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTransfer = 64 * 1024 * 1024;  // per iteration

// Counts finished parts of one iteration; the benchmark thread waits for all of them.
class Latch {
 public:
  void reset(int n) {
    std::lock_guard l(m_);
    left_ = n;
  }
  void count_down() {
    std::lock_guard l(m_);
    if (--left_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return left_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_ = 0;
};

// A buffer per sender and receiver, made once, so that iterations measure only the transfer.
using Buffer = std::vector<char>;

asio::awaitable<void> send(std::shared_ptr<tw::Conn> c, std::size_t total, Latch& done,
                           Buffer& buf) {
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min(buf.size(), total - off);
    IoResult r = co_await c->write_some(asio::buffer(buf.data(), n));
    if (r.ec) std::abort();
    off += r.n;
  }
  done.count_down();
}

asio::awaitable<void> receive(std::shared_ptr<tw::Conn> c, std::size_t total, Latch& done,
                              Buffer& buf, std::atomic<std::size_t>* progress = nullptr) {
  for (std::size_t off = 0; off < total;) {
    IoResult r = co_await c->read_some(asio::buffer(buf.data(), std::min(buf.size(), total - off)));
    if (r.ec) std::abort();
    off += r.n;
    if (progress) progress->fetch_add(r.n, std::memory_order_relaxed);
  }
  done.count_down();
}

// A loopback TCP pair on one thread, or with each end on a thread (and io_context) of its own:
// how the gateway places a tunnel, with the relay as another process.
struct Loopback {
  tw::IoPool pool;
  Strand a;
  Strand b;
  std::shared_ptr<TcpConn> ca, cb;

  explicit Loopback(int nthreads)
      : pool(static_cast<std::size_t>(nthreads)),
        a(asio::make_strand(pool.context(0))),
        b(asio::make_strand(pool.context(pool.size() - 1))) {
    tcp::acceptor acc(pool.context(0), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket s1(a), s2(b);
    s1.connect(acc.local_endpoint());
    acc.accept(s2);
    ca = TcpConn::make(std::move(s1));
    cb = TcpConn::make(std::move(s2));
    pool.start();
  }
  ~Loopback() {
    ca->close();
    cb->close();
    pool.release();
    for (std::size_t i = 0; i < pool.size(); ++i) pool.context(i).stop();
    pool.join();
  }
};

// A client session on one end and a server session on the other.
struct MuxPair : Loopback {
  std::shared_ptr<tw::mux::Session> client, server;

  explicit MuxPair(int nthreads) : Loopback(nthreads) {
    tw::mux::Config cfg = tw::mux::muxConfig();
    client = tw::mux::Session::client(ca, cfg, a).value();
    server = tw::mux::Session::server(cb, cfg, b).value();
  }
  ~MuxPair() {
    client->shutdown();
    server->shutdown();
    for (auto& s : {client, server}) {
      std::promise<void> p;
      asio::co_spawn(s->get_executor(), s->close(), [&](std::exception_ptr) { p.set_value(); });
      p.get_future().wait();
    }
  }

  // Opens n streams from the client and accepts them on the server.
  void open(int n, std::vector<std::shared_ptr<tw::mux::Stream>>& cs,
            std::vector<std::shared_ptr<tw::mux::Stream>>& ss) {
    Latch done;
    done.reset(2);
    asio::co_spawn(
        a,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) cs.push_back((co_await client->open()).stream);
          done.count_down();
        },
        asio::detached);
    asio::co_spawn(
        b,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) ss.push_back((co_await server->accept()).stream);
          done.count_down();
        },
        asio::detached);
    done.wait();
  }
};

// CPU time of the whole process (every thread), in seconds.
double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Throughput by the wall clock, and by the CPU time that the transfer cost: the second is what
// stays comparable while other work shares the machine.
class Meter {
 public:
  explicit Meter(benchmark::State& state) : state_(state), cpu0_(process_cpu()) {}
  ~Meter() {
    const double bytes = static_cast<double>(state_.iterations()) * bytes_per_iteration;
    state_.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state_.counters["cpu_bytes_per_second"] =
        benchmark::Counter(bytes / (process_cpu() - cpu0_), benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
  }
  std::size_t bytes_per_iteration = kTransfer;

 private:
  benchmark::State& state_;
  double cpu0_;
};

// One transfer per iteration over a loopback TCP pair: `tx` on one end, `rx` on the other.
template <class Tx, class Rx>
void run_loopback(benchmark::State& state, Tx tx, Rx rx) {
  Loopback lb(static_cast<int>(state.range(0)));
  Latch done;
  Buffer out(kChunk, 'm'), in(kChunk);
  Meter meter(state);
  for (auto _ : state) {
    done.reset(2);
    asio::co_spawn(lb.a, tx(lb.ca, kTransfer, done, out), asio::detached);
    asio::co_spawn(lb.b, rx(lb.cb, kTransfer, done, in), asio::detached);
    done.wait();
  }
}

// One I/O thread for both ends, or one each.
void one_and_two_threads(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

// One transfer over plain loopback TCP: the baseline.
void BM_Tcp(benchmark::State& state) {
  run_loopback(state, send, [](std::shared_ptr<tw::Conn> c, std::size_t n, Latch& d, Buffer& b) {
    return receive(std::move(c), n, d, b);
  });
}
BENCHMARK(BM_Tcp)->Apply(one_and_two_threads);

// What the wire protocol alone costs one stream: plain TCP carrying what the protocol makes
// any implementation carry, in the simplest loop, and nothing else. Every 64 KiB goes with a
// 12-byte header in one gathered write; the receiver returns 12 bytes of credit for every
// 128 KiB it has read, and the sender waits for credit once 256 KiB are unacknowledged (the
// protocol's fixed window). No stream table, send queue or reader hand-off: how far this row
// falls below BM_Tcp is what the window and its credit cost before any session work.
constexpr std::uint32_t kWindow = 256 * 1024;
constexpr std::uint32_t kCreditStep = kWindow / 2;
constexpr std::size_t kHeader = 12;

asio::awaitable<void> credited_send(std::shared_ptr<tw::Conn> c, std::size_t total, Latch& done,
                                    Buffer& buf) {
  std::array<char, kHeader> header{};
  std::array<char, 16 * kHeader> credit{};
  std::size_t window = kWindow, credit_bytes = 0;
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min(buf.size(), total - off);
    while (window < n) {
      IoResult r = co_await c->read_some(
          asio::buffer(credit.data() + credit_bytes, credit.size() - credit_bytes));
      if (r.ec || r.n == 0) std::abort();
      credit_bytes += r.n;
      window += credit_bytes / kHeader * kCreditStep;
      credit_bytes %= kHeader;
    }
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header),
                                                  asio::buffer(buf.data(), n)};
    if ((co_await c->write_all(frame)).ec) std::abort();
    window -= n;
    off += n;
  }
  done.count_down();
}

asio::awaitable<void> credited_receive(std::shared_ptr<tw::Conn> c, std::size_t total, Latch& done,
                                       Buffer& buf) {
  const std::array<char, kHeader> credit{};
  const std::size_t frames = (total + kChunk - 1) / kChunk;
  const std::size_t wire = total + frames * kHeader;
  // Where the reads stand in the frame sequence: what is left of the current frame's header
  // and payload, and how much payload the frames begun so far carry.
  std::size_t header_left = 0, payload_left = 0, begun = 0, unacknowledged = 0;
  for (std::size_t off = 0; off < wire;) {
    IoResult r = co_await c->read_some(asio::buffer(buf.data(), std::min(buf.size(), wire - off)));
    if (r.ec || r.n == 0) std::abort();
    off += r.n;
    // Only payload counts against the window.
    for (std::size_t left = r.n; left > 0;) {
      if (header_left == 0 && payload_left == 0) {
        header_left = kHeader;
        payload_left = std::min(kChunk, total - begun);
        begun += payload_left;
      }
      const std::size_t h = std::min(left, header_left);
      header_left -= h;
      left -= h;
      const std::size_t p = std::min(left, payload_left);
      payload_left -= p;
      left -= p;
      unacknowledged += p;
    }
    while (unacknowledged >= kCreditStep) {
      unacknowledged -= kCreditStep;
      if ((co_await c->write_all(std::array{asio::buffer(credit)})).ec) std::abort();
    }
  }
  done.count_down();
}

void BM_TcpCredited(benchmark::State& state) {
  run_loopback(state, credited_send, credited_receive);
}
BENCHMARK(BM_TcpCredited)->Apply(one_and_two_threads);

// 256 plain TCP connections at once, the same bytes in total: the baseline for 256 streams,
// with the same number of buffers in play.
void BM_Tcp256Connections(benchmark::State& state) {
  constexpr int kConns = 256;
  tw::IoPool pool(static_cast<std::size_t>(state.range(0)));
  std::vector<std::shared_ptr<TcpConn>> a, b;
  tcp::acceptor acc(pool.context(0), {asio::ip::make_address("127.0.0.1"), 0});
  Strand sa = asio::make_strand(pool.context(0)),
         sb = asio::make_strand(pool.context(pool.size() - 1));
  for (int i = 0; i < kConns; ++i) {
    tcp::socket s1(sa), s2(sb);
    s1.connect(acc.local_endpoint());
    acc.accept(s2);
    a.push_back(TcpConn::make(std::move(s1)));
    b.push_back(TcpConn::make(std::move(s2)));
  }
  pool.start();
  std::vector<Buffer> out(kConns, Buffer(kChunk, 'm')), in(kConns, Buffer(kChunk));
  const std::size_t per_conn = kTransfer / kConns;
  Latch done;
  {
    Meter meter(state);
    for (auto _ : state) {
      done.reset(2 * kConns);
      for (int i = 0; i < kConns; ++i) {
        asio::co_spawn(sa, send(a[i], per_conn, done, out[i]), asio::detached);
        asio::co_spawn(sb, receive(b[i], per_conn, done, in[i]), asio::detached);
      }
      done.wait();
    }
  }
  for (auto& c : a) c->close();
  for (auto& c : b) c->close();
  pool.release();
  for (std::size_t i = 0; i < pool.size(); ++i) pool.context(i).stop();
  pool.join();
}
BENCHMARK(BM_Tcp256Connections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// One stream. First argument 0: the client role sends and the server role receives; 1: the
// reverse. Second: io threads.
void BM_MuxOneStream(benchmark::State& state) {
  MuxPair mp(static_cast<int>(state.range(1)));
  std::vector<std::shared_ptr<tw::mux::Stream>> cs, ss;
  mp.open(1, cs, ss);
  const bool server_receives = state.range(0) == 0;
  auto sender = server_receives ? cs[0] : ss[0];
  auto receiver = server_receives ? ss[0] : cs[0];
  const Strand& send_strand = server_receives ? mp.a : mp.b;
  const Strand& recv_strand = server_receives ? mp.b : mp.a;
  Latch done;
  Buffer out(kChunk, 'm'), in(kChunk);
  // Warm the pools and caches up before counting.
  done.reset(2);
  asio::co_spawn(send_strand, send(sender, kTransfer, done, out), asio::detached);
  asio::co_spawn(recv_strand, receive(receiver, kTransfer, done, in), asio::detached);
  done.wait();

  long long allocs = 0;
  std::optional<Meter> meter(state);
  for (auto _ : state) {
    done.reset(2);
    const long long a0 = g_allocs.load();
    asio::co_spawn(send_strand, send(sender, kTransfer, done, out), asio::detached);
    asio::co_spawn(recv_strand, receive(receiver, kTransfer, done, in), asio::detached);
    done.wait();
    allocs += g_allocs.load() - a0;
  }
  meter.reset();
  // Each 64 KiB write is one data frame here: the window never holds less than a chunk. The
  // sender's and receiver's own coroutines are a few allocations per iteration.
  const double frames = static_cast<double>(state.iterations()) * (kTransfer / kChunk);
  state.counters["allocs_per_iteration"] = static_cast<double>(allocs) / state.iterations();
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
}
BENCHMARK(BM_MuxOneStream)
    ->ArgNames({"server_sends", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// 256 streams from the client to the server at once; the same bytes in total as BM_Tcp.
void BM_Mux256Streams(benchmark::State& state) {
  constexpr int kStreams = 256;
  MuxPair mp(static_cast<int>(state.range(0)));
  std::vector<std::shared_ptr<tw::mux::Stream>> cs, ss;
  mp.open(kStreams, cs, ss);
  const std::size_t per_stream = kTransfer / kStreams;
  std::vector<std::atomic<std::size_t>> progress(kStreams);
  std::vector<Buffer> out(kStreams, Buffer(kChunk, 'm')), in(kStreams, Buffer(kChunk));
  Latch done;
  int least_progressing = kStreams;
  std::optional<Meter> meter(state);
  for (auto _ : state) {
    for (auto& p : progress) p = 0;
    done.reset(2 * kStreams);
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(mp.a, send(cs[i], per_stream, done, out[i]), asio::detached);
      asio::co_spawn(mp.b, receive(ss[i], per_stream, done, in[i], &progress[i]), asio::detached);
    }
    // Once half of everything has arrived, count the streams that have moved any data.
    for (;;) {
      std::size_t total = 0;
      for (auto& p : progress) total += p.load(std::memory_order_relaxed);
      if (total >= kTransfer / 2) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int moving = 0;
    for (auto& p : progress) moving += p.load() > 0;
    least_progressing = std::min(least_progressing, moving);
    done.wait();
  }
  meter.reset();
  state.counters["streams_moving_at_half"] = least_progressing;
}
BENCHMARK(BM_Mux256Streams)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Heap held by the server role for each accepted, idle stream: stream record, table entry and
// everything else the session keeps for it. Measured on one thread over the in-memory pipe.
void BM_MuxIdleStreamMemory(benchmark::State& state) {
  namespace beast = boost::beast;
  constexpr int kStreams = 1000;
  double per_stream = 0;
  for (auto _ : state) {
    asio::io_context io;
    beast::test::stream local(io), remote(io);
    local.connect(remote);
    auto conn = tw::SocketConn<beast::test::stream>::make(std::move(local));
    auto session = tw::mux::Session::server(conn, tw::mux::muxConfig(), io.get_executor()).value();
    std::vector<std::shared_ptr<tw::mux::Stream>> held;
    held.reserve(kStreams);
    std::string syns;
    for (int i = 0; i < kStreams; ++i) {
      const auto h =
          tw::mux::encode({tw::mux::FrameType::window_update, tw::mux::flag::syn, 2u * i + 1, 0});
      syns.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    // The pipe's own buffers are warmed up once, so that only the streams are counted.
    remote.buffer().reserve(syns.size() + 64);
    conn->stream().buffer().reserve(syns.size() + 64);
    io.poll();
    const long long before = g_live_bytes.load();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kStreams; ++i) held.push_back((co_await session->accept()).stream);
        },
        asio::detached);
    // In batches that fit the accept backlog.
    for (std::size_t off = 0; off < syns.size(); off += 100 * tw::mux::kHeaderSize) {
      asio::write(remote, asio::buffer(syns.data() + off,
                                       std::min(100 * tw::mux::kHeaderSize, syns.size() - off)));
      for (;;) {
        io.restart();
        if (io.poll() == 0) break;
      }
    }
    const long long after = g_live_bytes.load();
    per_stream = static_cast<double>(after - before) / kStreams;
    if (held.size() != kStreams) std::abort();
    session->shutdown();
    io.restart();
    io.poll();
  }
  state.counters["bytes_per_idle_stream"] = per_stream;
}
BENCHMARK(BM_MuxIdleStreamMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
