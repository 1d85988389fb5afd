// Reliability drill: the real gateway process against an in-process relay, local targets and a
// scripted control plane, all on loopback (127.0.0.x). Each scenario starts a fresh gateway, loads
// it (stream churn, idle streams, a slow local reader, a relay that dies or goes silent, a failing
// control plane, a snapshot full of unreachable relays, ping and stream floods), watches its
// descriptors, threads and resident memory from /proc, and prints one table. The exit status is 1
// when a bound is broken.
//
//   gateway_drill [--short] [--only NAME] [--gateway PATH] [--push-mib N]
//
// The gateway runs with its production time limits (15 s keep-alive, 10 s control cycle), so
// some scenarios take as long as those limits, whatever the mode; --short shrinks only the
// amounts (streams, bytes, flood time). The slow reader's push must exceed what the kernel
// buffers on a loopback connection (about 4 MiB) to reach the gateway's own limits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/subprocess.hpp"
#include "mux/frame.hpp"
#include "relay/streams.hpp"
#include "testing/control_server.hpp"
#include "testing/test_relay.hpp"
#include "tunnel/message.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tw::tools::RelayTunnel;
using tw::tools::TestRelay;
using tw::tunnel::testing::eventually;
using tw::tunnel::testing::kUse;

constexpr std::int64_t kEcho = 7;  // route to the echo target
constexpr std::int64_t kSlow = 8;  // route to the slow reader
constexpr long kPumpBufferKiB = 64;
constexpr long kWindowKiB = 256;
constexpr long kStreamLimit = 1024;
// A flood stops early when the gateway's resident memory passes this, to spare the machine.
constexpr long kRssCapKiB = 1024 * 1024;

std::string format(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
std::string mib(long kib) {
  return format("%.1f MiB", kib / 1024.0);
}

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUse);
}

template <class F>
auto on(const asio::any_io_executor& ex, F f) {
  return asio::co_spawn(ex, std::move(f), asio::use_awaitable);
}

// ---- The gateway process, seen from /proc.

long fdCount(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

long rssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long threadCount(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Peak descriptors and resident memory, sampled on a thread of its own so that a busy drill
// does not skew them.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid), thread_([this] { loop(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakRss() const { return rss_; }
  long peakFds() const { return fds_; }

 private:
  void loop() {
    const auto end = Clock::now() + 30min;
    while (!stop_ && Clock::now() < end) {
      rss_ = std::max(rss_.load(), rssKiB(pid_));
      fds_ = std::max(fds_.load(), fdCount(pid_));
      std::this_thread::sleep_for(20ms);
    }
  }
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rss_{0}, fds_{0};
  std::thread thread_;
};

// ---- The table.

struct Row {
  std::string scenario, figure, value, bound;
  bool ok;
};

class Table {
 public:
  void add(const std::string& scenario, std::string figure, std::string value, std::string bound,
           bool ok) {
    std::fprintf(stderr, "  %-16s %-34s %s  [%s] %s\n", scenario.c_str(), figure.c_str(),
                 value.c_str(), bound.c_str(), ok ? "ok" : "FAIL");
    rows_.push_back({scenario, std::move(figure), std::move(value), std::move(bound), ok});
  }
  void info(const std::string& scenario, std::string figure, std::string value) {
    add(scenario, std::move(figure), std::move(value), "-", true);
  }
  bool failed() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return !r.ok; });
  }
  void print() const {
    std::size_t w[4] = {8, 6, 5, 5};
    for (const auto& r : rows_) {
      w[0] = std::max(w[0], r.scenario.size());
      w[1] = std::max(w[1], r.figure.size());
      w[2] = std::max(w[2], r.value.size());
      w[3] = std::max(w[3], r.bound.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, const std::string& e) {
      std::printf("%-*s | %-*s | %-*s | %-*s | %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(),
                  int(w[2]), c.c_str(), int(w[3]), d.c_str(), e.c_str());
    };
    line("scenario", "figure", "value", "bound", "ok");
    std::printf("%s\n", std::string(w[0] + w[1] + w[2] + w[3] + 17, '-').c_str());
    for (const auto& r : rows_) line(r.scenario, r.figure, r.value, r.bound, r.ok ? "ok" : "FAIL");
    std::fflush(stdout);
  }

 private:
  std::vector<Row> rows_;
};

// ---- Local targets.

// Reads 1 KiB every 10 ms through a 64 KiB receive buffer, like a client on a slow link.
class SlowReader {
 public:
  explicit SlowReader(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), acceptor_(strand_) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    // Set before listen so that accepted sockets start with it and autotuning stays off.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(strand_, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void close() {
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  // Counts of the latest connection.
  std::atomic<std::int64_t> got{0};
  std::atomic<bool> ended{false};

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUse);
      if (ec) co_return;
      got = 0;
      ended = false;
      asio::co_spawn(strand_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    char buf[1024];
    asio::steady_timer pace(strand_);
    // Bounded by the drill's longest push at this pace.
    for (int i = 0; i < 100000; ++i) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUse);
      if (ec) break;
      got += static_cast<std::int64_t>(n);
      pace.expires_after(10ms);
      co_await pace.async_wait(kUse);
    }
    ended = true;
  }
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
};

// ---- The control plane and the relay's trust.

const std::string kConfigPath = "/v1/gateway/config";

struct Plane {
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({"relay.test", "127.0.0.1"});
  std::shared_ptr<asio::ssl::context> relayTls = tw::testing::server_context(leaf);
  tw::testing::TempDir dir;
  std::filesystem::path ca = dir.write("ca.pem", pki.ca_pem());
  tw::testing::ControlServer control{{.pki = &pki}};
  std::string echo, slow;

  Plane(std::string echoAddr, std::string slowAddr)
      : echo(std::move(echoAddr)), slow(std::move(slowAddr)) {
    serve();
    control.on("/v1/gateway/heartbeat", {.status = 200});
  }

  // Answers every fetch with the current snapshot.
  void serve() {
    control.on(kConfigPath, [this](const tw::testing::RecordedRequest&) { return current(); });
  }
  tw::testing::ScriptedResponse current() {
    std::lock_guard lock(mu_);
    return {.status = 200, .body = snapshot_};
  }

  // Points every later snapshot at the relay at `address`, and at the relays at `others`
  // (node ids x0, x1 and so on) with it.
  void point(const std::string& address, int lease = 120,
             const std::vector<std::string>& others = {}) {
    std::string relays = R"({"node_id":"r1","address":")" + address +
                         R"(","server_name":"relay.test","mapping_ids":[7,8]})";
    for (std::size_t i = 0; i < others.size(); ++i)
      relays += format(R"(,{"node_id":"x%zu","address":")", i) + others[i] +
                R"(","server_name":"relay.test","mapping_ids":[7]})";
    std::lock_guard lock(mu_);
    snapshot_ = format(R"({"gateway_id":"gw","lease_seconds":%d,"routes":[)", lease) +
                R"({"mapping_id":7,"protocol":"tcp","target_addr":")" + echo + R"("},)" +
                R"({"mapping_id":8,"protocol":"tcp","target_addr":")" + slow + R"("}],)" +
                R"("relays":[)" + relays + "]}";
  }

 private:
  std::mutex mu_;
  std::string snapshot_;
};

// The relay's side of the multiplexer: production open and close limits, so that a stuck
// gateway fails a stream instead of holding the drill.
tw::tools::RelayOptions relayOptions() {
  tw::tools::RelayOptions o;
  o.mux.stream_open_timeout = 5s;
  o.mux.stream_close_timeout = 5s;
  return o;
}

// ---- One drill run.

struct Drill {
  bool quick = false;
  int pushMiB = 0;  // the slow reader's push; 0: by mode
  std::string binary;
  Table table;
  Plane* plane = nullptr;
  SlowReader* slow = nullptr;
  int current = 0;  // the gateway process of the running scenario
};

class Gateway {
 public:
  explicit Gateway(Drill& d)
      : d_(d),
        proc_(d.binary, {},
              {{"TW_CONTROL_URL", d.plane->control.url()},
               {"TW_GATEWAY_ID", "gw"},
               {"TW_GATEWAY_TOKEN", "tok"},
               {"TW_TUNNEL_CA_FILE", d.plane->ca.string()}}) {
    d.current = proc_.pid();
  }
  int pid() const { return proc_.pid(); }
  std::string log() { return proc_.stderr_so_far(); }

  // Ends the gateway as a service stop would and records how it ended: a gateway that died
  // during the scenario, or that does not stop within 20 s, fails.
  void stop(const std::string& scenario) {
    const bool alive = running(pid());
    if (alive) proc_.signal(SIGTERM);
    auto r = proc_.wait(20s);
    const bool clean = alive && r.status == 0;
    std::string how = !alive          ? "died during the drill"
                      : r.signal != 0 ? format("signal %d at stop", r.signal)
                                      : format("exit %d", r.status);
    if (r.signal != 0 && !alive) how += format(" (signal %d)", r.signal);
    d_.table.add(scenario, "gateway alive, clean stop", how, "exit 0", clean);
    d_.current = 0;
  }

 private:
  Drill& d_;
  tw::gateway::testing::Process proc_;
};

// The next tunnel that reaches `relay`, or nullptr after `limit`.
asio::awaitable<std::shared_ptr<RelayTunnel>> nextTunnel(TestRelay& relay, Clock::duration limit) {
  co_return co_await on(relay.executor(), [&]() -> asio::awaitable<std::shared_ptr<RelayTunnel>> {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (relay.next_tunnel() || t.async_wait(kUse));
    if (r.index() == 0) co_return std::get<0>(r);
    co_return nullptr;
  });
}

// One round trip of `n` bytes through the gateway to the echo target. Relay strand only.
asio::awaitable<bool> echo(tw::mux::Session& s, std::size_t n = 32) {
  auto r = co_await tw::relay::connectStream(s, kEcho, "tcp", 5000ms);
  if (r.ec) co_return false;
  auto& st = *r.stream;
  st.set_deadline(Clock::now() + 10s);
  std::string out(n, 'x'), in(n, '\0');
  auto w = co_await tw::tunnel::writeAll(st, asio::buffer(out));
  bool ok = !w.ec;
  if (ok) ok = !(co_await tw::tunnel::readFull(st, asio::buffer(in)));
  ok = ok && in == out;
  st.close();
  co_return ok;
}

asio::awaitable<bool> echoVia(TestRelay& relay, const std::shared_ptr<RelayTunnel>& t) {
  co_return co_await on(relay.executor(), [&]() { return echo(*t->session); });
}

// Runs jobs 0..count-1 on `ex`, at most `width` at once, until `deadline`; how many failed or
// were not run.
template <class Job>
asio::awaitable<int> fanOut(asio::any_io_executor ex, int count, int width,
                            Clock::time_point deadline, Job job) {
  int next = 0, failed = 0, live = width;
  tw::Event done(ex);
  for (int w = 0; w < width; ++w)
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (next < count && Clock::now() < deadline)
            if (!co_await job(next++)) ++failed;
          if (--live == 0) done.set();
        },
        asio::detached);
  co_await done.wait();
  co_return failed + (count - next);
}

// A gateway online at a fresh test relay.
struct Rig {
  Drill& d;
  std::string name;
  std::unique_ptr<TestRelay> relay;
  std::optional<Gateway> gw;
  std::shared_ptr<RelayTunnel> tunnel;
  int pid = 0;
  long fds0 = 0, rss0 = 0;

  asio::awaitable<bool> start(int lease = 120) {
    // Executors and arguments are taken before the call: GCC 12 may destroy temporaries of a
    // full expression that contains co_await twice.
    auto ex = co_await asio::this_coro::executor;
    relay = std::make_unique<TestRelay>(ex, d.plane->relayTls, relayOptions());
    d.plane->point(relay->address(), lease);
    gw.emplace(d);
    pid = gw->pid();
    tunnel = co_await nextTunnel(*relay, 15s);
    if (!tunnel) {
      d.table.add(name, "tunnel up after start", "no", "within 15 s", false);
      co_return false;
    }
    co_await sleep(500ms);  // let the first heartbeat and the start-up allocations settle
    fds0 = fdCount(pid);
    rss0 = rssKiB(pid);
    co_return true;
  }
  asio::awaitable<void> finish() {
    if (relay) co_await relay->close();
    if (gw) gw->stop(name);
  }
  // Waits (bounded) for the gateway's descriptors to come back to where they started; the
  // seconds it took, or a negative value.
  asio::awaitable<double> fdsReturn(Clock::duration limit) {
    const auto t0 = Clock::now();
    const bool back =
        co_await eventually([&] { return fdCount(pid) <= fds0; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    co_return back ? since(t0) : -1;
  }
};

// ---- Scenarios.

asio::awaitable<void> churn(Drill& d) {
  Rig rig{d, "churn"};
  if (co_await rig.start()) {
    const int total = d.quick ? 2000 : 10000, width = 64;
    Sampler s(rig.pid);
    const auto t0 = Clock::now();
    const int failed = co_await fanOut(rig.relay->executor(), total, width, t0 + 300s,
                                       [&](int) { return echo(*rig.tunnel->session); });
    const double secs = since(t0);
    const double back = co_await rig.fdsReturn(15s);
    s.stop();
    const long fds1 = fdCount(rig.pid), rss1 = rssKiB(rig.pid);
    d.table.add(rig.name, format("streams (%d in flight)", width),
                format("%d in %.1f s, %.0f/s", total, secs, total / secs), "-", true);
    d.table.add(rig.name, "failed round trips", std::to_string(failed), "0", failed == 0);
    // Streams in flight, and as many again whose local side is still closing: the relay is
    // done with a stream once it has the echo, while the gateway closes its target connection
    // only after the end of stream has gone both ways.
    d.table.add(rig.name, "fds before / peak", format("%ld / %ld", rig.fds0, s.peakFds()),
                format("peak <= before + %d", 2 * width + 8),
                s.peakFds() <= rig.fds0 + 2 * width + 8);
    d.table.add(rig.name, "fds after",
                back < 0 ? format("%ld", fds1) : format("%ld after %.1f s", fds1, back),
                "<= before within 15 s", back >= 0);
    // Each stream in flight may hold two pump buffers and a full window.
    const long peakBound = width * (2 * kPumpBufferKiB + kWindowKiB) + 16 * 1024;
    d.table.add(rig.name, "RSS before / peak", mib(rig.rss0) + " / " + mib(s.peakRss()),
                "peak <= before + " + mib(peakBound), s.peakRss() <= rig.rss0 + peakBound);
    d.table.add(rig.name, "RSS after", mib(rss1), "<= before + 16.0 MiB",
                rss1 <= rig.rss0 + 16 * 1024);
  }
  co_await rig.finish();
}

asio::awaitable<void> idle(Drill& d) {
  Rig rig{d, "idle"};
  if (co_await rig.start()) {
    const int total = 1000;
    std::vector<std::shared_ptr<tw::mux::Stream>> streams;
    const auto t0 = Clock::now();
    auto ex = rig.relay->executor();
    const int failed = co_await fanOut(ex, total, 64, t0 + 120s, [&](int) -> asio::awaitable<bool> {
      auto r = co_await tw::relay::connectStream(*rig.tunnel->session, kEcho, "tcp", 5000ms);
      if (r.ec) co_return false;
      streams.push_back(r.stream);
      co_return true;
    });
    co_await sleep(1s);
    const long fds1 = fdCount(rig.pid), rss1 = rssKiB(rig.pid);
    const int open = total - failed;
    d.table.add(rig.name, "idle streams opened", format("%d in %.1f s", open, since(t0)),
                format("%d", total), failed == 0);
    d.table.add(rig.name, "fds before / with streams", format("%ld / %ld", rig.fds0, fds1),
                format("<= before + %d", open + 8), fds1 <= rig.fds0 + open + 8);
    // An idle stream holds no pump buffer: its stream record, its local socket and the two
    // waiting pumps.
    const double perStream = open > 0 ? double(rss1 - rig.rss0) / open : 0;
    d.table.add(rig.name, "memory per idle stream",
                format("%.1f KiB (%s total)", perStream, mib(rss1 - rig.rss0).c_str()), "<= 16 KiB",
                perStream <= 16);
    co_await on(ex, [&]() -> asio::awaitable<void> {
      for (auto& s : streams) s->close();
      streams.clear();
      co_return;
    });
    const double back = co_await rig.fdsReturn(15s);
    const long fds2 = fdCount(rig.pid), rss2 = rssKiB(rig.pid);
    d.table.add(rig.name, "fds after close",
                back < 0 ? format("%ld", fds2) : format("%ld after %.1f s", fds2, back),
                "<= before within 15 s", back >= 0);
    d.table.info(rig.name, "RSS after close", mib(rss2));
    // The next control cycle (every 10 s) gives what the streams left free back.
    co_await sleep(12s);
    const long rss3 = rssKiB(rig.pid);
    // What stays is what the allocator could not give back: not a leak, and bounded.
    d.table.add(rig.name, "RSS before / a control cycle later", mib(rig.rss0) + " / " + mib(rss3),
                "<= before + 2.0 MiB", rss3 <= rig.rss0 + 2 * 1024);
  }
  co_await rig.finish();
}

asio::awaitable<void> slowReader(Drill& d) {
  Rig rig{d, "slow-reader"};
  if (co_await rig.start()) {
    const std::int64_t push = std::int64_t{d.pushMiB > 0 ? d.pushMiB : d.quick ? 5 : 20} << 20;
    // 1 KiB per 10 ms is at most 100 KiB/s; allow for a slower pace on a busy machine.
    const auto limit = std::chrono::seconds(push / (70 << 10) + 20);
    Sampler s(rig.pid);
    const auto t0 = Clock::now();
    std::int64_t sent = 0, blockedAt = -1;
    bool refused = false, writeFailed = false;
    co_await on(rig.relay->executor(), [&]() -> asio::awaitable<void> {
      auto r = co_await tw::relay::connectStream(*rig.tunnel->session, kSlow, "tcp", 5000ms);
      if (r.ec) {
        refused = true;
        co_return;
      }
      std::vector<char> chunk(64 * 1024, 'p');
      r.stream->set_write_deadline(t0 + limit);
      while (sent < push && Clock::now() < t0 + limit) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), push - sent));
        const auto w0 = Clock::now();
        auto w = co_await tw::tunnel::writeAll(*r.stream, asio::buffer(chunk.data(), n));
        // The first chunk that waits for window shows how much the path buffered.
        if (blockedAt < 0 && Clock::now() - w0 > 200ms) blockedAt = sent;
        sent += static_cast<std::int64_t>(w.n);
        if (w.ec) {
          writeFailed = true;
          break;
        }
      }
      r.stream->close();
    });
    const double pushSecs = since(t0);
    co_await eventually([&] { return d.slow->ended.load(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::max<Clock::duration>(t0 + limit - Clock::now(), 5s)));
    const double secs = since(t0);
    s.stop();
    const std::int64_t got = d.slow->got;
    const bool finished = d.slow->ended;
    const bool early = refused || writeFailed || got < push;
    d.table.info(rig.name, "pushed by the relay",
                 format("%.2f MiB of %.2f MiB, relay's writes ended after %.1f s", sent / 1048576.0,
                        push / 1048576.0, pushSecs));
    d.table.info(rig.name, "relay held back by flow control after",
                 blockedAt < 0 ? "never (the kernel buffered the rest)"
                               : format("%.2f MiB", blockedAt / 1048576.0));
    d.table.add(
        rig.name, "reader got",
        format("%.2f MiB in %.1f s (%.0f KiB/s)", got / 1048576.0, secs, got / 1024.0 / secs),
        "all", got == push);
    d.table.add(rig.name, "stream ended early",
                refused       ? "refused"
                : writeFailed ? "yes, relay write failed"
                : !finished   ? "not finished in time"
                : early       ? "yes"
                              : "no",
                "no", !early);
    // Flow control: one stream's window and one pump buffer, with room for TLS and the allocator.
    const long bound = kWindowKiB + kPumpBufferKiB + 2048;
    d.table.add(rig.name, "peak RSS over before", mib(s.peakRss() - rig.rss0), "<= " + mib(bound),
                s.peakRss() - rig.rss0 <= bound);
  }
  co_await rig.finish();
}

asio::awaitable<void> relayRestart(Drill& d) {
  Rig rig{d, "relay-restart"};
  if (co_await rig.start()) {
    const auto down = d.quick ? 1s : 10s;
    const std::uint16_t port = rig.relay->port();
    co_await rig.relay->close();
    rig.relay.reset();
    const auto killed = Clock::now();
    co_await sleep(down);
    auto ex = co_await asio::this_coro::executor;
    rig.relay =
        std::make_unique<TestRelay>(ex, d.plane->relayTls, relayOptions(), "127.0.0.1", port);
    const auto restarted = Clock::now();
    // The longest backoff step is 37.5 s, then the dial itself.
    auto t = co_await nextTunnel(*rig.relay, 45s);
    d.table.info(rig.name, "relay down for",
                 format("%.1f s", std::chrono::duration<double>(down).count()));
    d.table.add(rig.name, "restart to new hello",
                t ? format("%.1f s", since(restarted)) : "none in 45 s",
                "<= 40 s (one backoff step)", t && since(restarted) <= 40);
    if (t) {
      d.table.info(rig.name, "kill to new hello", format("%.1f s", since(killed)));
      const bool ok = co_await echoVia(*rig.relay, t);
      d.table.add(rig.name, "traffic after restart", ok ? "echo ok" : "echo failed", "echo ok", ok);
    }
  }
  co_await rig.finish();
}

// A relay whose connections, after TLS, the hello and an ok ack, follow the current script.
struct RawRelay {
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<tw::tunnel::TlsConn>)>;
  Script script;
  std::atomic<int> hellos{0};
  Clock::time_point lastHello{};
  tw::tunnel::testing::ScriptRelay server;

  RawRelay(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls)
      : server(ex, std::move(tls),
               [this](std::shared_ptr<tw::tunnel::TlsConn> c) { return run(c); }) {}

  asio::awaitable<void> run(std::shared_ptr<tw::tunnel::TlsConn> c) {
    if (co_await tw::tunnel::message(*c, tw::tunnel::Ack{true})) co_return;
    lastHello = Clock::now();
    ++hellos;
    auto s = script;  // a script may replace itself for the next connection
    co_await s(c);
  }
  asio::awaitable<bool> waitHellos(int n, Clock::duration limit) {
    co_return co_await eventually([&] { return hellos >= n; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
};

// Reads and drops everything until the connection ends (bounded: 10 minutes).
asio::awaitable<void> drain(std::shared_ptr<tw::tunnel::TlsConn> c) {
  std::vector<char> buf(64 * 1024);
  const auto end = Clock::now() + 10min;
  c->set_read_deadline(end);
  while (Clock::now() < end)
    if ((co_await c->read_some(asio::buffer(buf))).ec) break;
}

asio::awaitable<void> relaySilent(Drill& d) {
  const std::string name = "relay-silent";
  auto ex = co_await asio::this_coro::executor;
  RawRelay relay(ex, d.plane->relayTls);
  std::optional<Clock::time_point> dropped;
  Clock::time_point silent{};
  relay.script = [&](std::shared_ptr<tw::tunnel::TlsConn> c) -> asio::awaitable<void> {
    relay.script = drain;  // the redial is served quietly
    silent = Clock::now();
    // Nothing is read or written from here on; the peer's end shows as a read hang-up, which
    // poll reports without consuming the gateway's pings.
    const int fd = c->stream().next_layer().native_handle();
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1200 && !dropped; ++i) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        dropped = Clock::now();
      t.expires_after(50ms);
      co_await t.async_wait(kUse);
    }
  };
  d.plane->point(relay.server.address());
  Gateway gw(d);
  if (co_await relay.waitHellos(1, 15s)) {
    // Production keep-alive: the first ping 15 s after the start, 10 s for its reply.
    const bool back = co_await relay.waitHellos(2, 60s);
    d.table.add(name, "silence to tunnel dropped",
                dropped ? format("%.1f s", std::chrono::duration<double>(*dropped - silent).count())
                        : "not dropped in 60 s",
                "<= 36 s (15 s pause + 10 s + 10 s)", dropped && *dropped - silent <= 36s);
    d.table.add(
        name, "silence to redial (hello)",
        back ? format("%.1f s", std::chrono::duration<double>(relay.lastHello - silent).count())
             : "none in 60 s",
        "<= drop + 8 s (2.5 s backoff, 5 s dial)",
        back && dropped && relay.lastHello - *dropped <= 8s);
  } else {
    d.table.add(name, "tunnel up after start", "no", "within 15 s", false);
  }
  co_await relay.server.close();
  gw.stop(name);
}

asio::awaitable<void> controlPhases(Drill& d) {
  Rig rig{d, "control-phases"};
  // The lease outlives the 500 and the stalled cycle (about 30 s), so only 401 may end it.
  const int lease = 60;
  if (co_await rig.start(lease)) {
    // Each later fetch is answered by the next phase, and notes whether the first tunnel was
    // still up when it arrived (the control plane's thread; the session's state is atomic).
    const std::vector<tw::testing::ScriptedResponse> phases = {
        {.status = 500},
        {.status = 200, .body = "{}", .delay = 15s},  // beyond the 10 s request limit
        {.status = 401},
    };
    struct Arrival {
      Clock::time_point at;
      bool up;
    };
    std::mutex mu;
    std::vector<Arrival> seen;
    auto session = rig.tunnel->session;
    d.plane->control.on(kConfigPath, [&](const tw::testing::RecordedRequest&) {
      std::lock_guard lock(mu);
      seen.push_back({Clock::now(), !session->is_closed()});
      return seen.size() <= phases.size() ? phases[seen.size() - 1] : d.plane->current();
    });
    auto arrived = [&](std::size_t k, Clock::duration limit) -> asio::awaitable<bool> {
      co_return co_await eventually(
          [&] {
            std::lock_guard lock(mu);
            return seen.size() >= k;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    };
    auto arrival = [&](std::size_t k) {
      std::lock_guard lock(mu);
      return seen[k - 1];
    };
    d.table.info(rig.name, "lease", format("%d s, cycle 10 s", lease));
    // Fetch 2 (the stall) shows the tunnel after the 500, fetch 3 (the 401) after the stall.
    bool ok = co_await arrived(2, 25s);
    const bool kept500 = ok && arrival(2).up;
    d.table.add(rig.name, "500: tunnel", kept500 ? "kept" : "lost", "kept", kept500);
    if (ok) ok = co_await arrived(3, 25s);
    const bool keptStall = ok && arrival(3).up;
    d.table.add(rig.name, "stall: tunnel",
                ok ? format("%s, next fetch after %.1f s", keptStall ? "kept" : "lost",
                            std::chrono::duration<double>(arrival(3).at - arrival(2).at).count())
                   : "no next fetch",
                "kept", keptStall);
    bool down = false;
    if (ok) down = co_await eventually([&] { return session->is_closed(); }, 15s);
    const double downAfter = ok ? since(arrival(3).at) : 0;
    bool redialled = true;
    if (down)
      redialled = co_await on(rig.relay->executor(), [&]() -> asio::awaitable<bool> {
        co_return rig.relay->connections() != 1;
      });
    d.table.add(rig.name, "401: tunnel torn down",
                down ? format("after %.1f s", downAfter) : "not within 15 s", "<= 10 s (one cycle)",
                down && downAfter <= 10);
    d.table.add(rig.name, "redials before the 200", redialled ? "yes" : "none", "none", !redialled);
    if (ok) ok = co_await arrived(4, 15s);
    std::shared_ptr<RelayTunnel> t;
    if (ok) t = co_await nextTunnel(*rig.relay, 15s);
    const double online = ok ? since(arrival(4).at) : 0;
    bool echoed = false;
    if (t) echoed = co_await echoVia(*rig.relay, t);
    d.table.add(rig.name, "200: back online",
                t ? format("after %.1f s, echo %s", online, echoed ? "ok" : "failed") : "no",
                "<= 5 s, echo ok", t && online <= 5 && echoed);
    const std::string log = rig.gw->log();
    const std::string line = "gateway control synchronization unavailable";
    std::size_t lines = 0;
    for (auto p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++lines;
    d.table.add(rig.name, "failed cycles logged", std::to_string(lines), "3", lines == 3);
  }
  co_await rig.finish();
  d.plane->serve();
}

// Listeners on addresses of their own in 127.0.0.0/8 that take connections and never say a
// word: a dial's TLS handshake runs into its limit. Every connection is held until close().
class MuteListeners {
 public:
  MuteListeners(asio::any_io_executor ex, int count, int firstHost)
      : strand_(asio::make_strand(ex)) {
    for (int i = 0; i < count; ++i) {
      const auto ip = asio::ip::make_address("127.0.0." + std::to_string(firstHost + i));
      auto& a =
          acceptors_.emplace_back(std::make_unique<tcp::acceptor>(strand_, tcp::endpoint(ip, 0)));
      addresses.push_back(ip.to_string() + ":" + std::to_string(a->local_endpoint().port()));
      asio::co_spawn(strand_, loop(*a), asio::detached);
    }
  }
  void close() {
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      for (auto& a : acceptors_) a->close(ignored);
      for (auto& s : held_) s.close(ignored);
      held_.clear();
    });
  }
  std::vector<std::string> addresses;
  std::atomic<int> accepted{0};

 private:
  asio::awaitable<void> loop(tcp::acceptor& a) {
    // Bounded: a dial every 1.5 s per address for the whole drill is far less.
    for (int i = 0; i < 10000; ++i) {
      auto [ec, sock] = co_await a.async_accept(kUse);
      if (ec) co_return;
      ++accepted;
      held_.push_back(std::move(sock));
    }
  }
  asio::strand<asio::any_io_executor> strand_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<tcp::socket> held_;
};

// Addresses in 127.0.0.0/8 where nothing listens: each connect is refused at once. A port is
// taken from the system and given back, so that nothing else is likely to hold it.
std::vector<std::string> refusingAddresses(asio::any_io_executor ex, int count, int firstHost) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const auto ip = asio::ip::make_address("127.0.0." + std::to_string(firstHost + i));
    tcp::acceptor a(ex, tcp::endpoint(ip, 0));
    out.push_back(ip.to_string() + ":" + std::to_string(a.local_endpoint().port()));
  }
  return out;
}

// Snapshots that list 50 relays more, half of them refusing connections and half taking them
// and never answering, for several rounds of dials; then one without them. A control cycle
// after they were dropped, the gateway is back where it was: no thread, descriptor or memory
// of theirs stays, also after a second such episode (full mode).
asio::awaitable<void> relayBurst(Drill& d) {
  Rig rig{d, "relay-burst"};
  if (co_await rig.start()) {
    auto ex = co_await asio::this_coro::executor;
    const long threads0 = threadCount(rig.pid);
    constexpr int kEach = 25;
    MuteListeners mute(ex, kEach, 10);
    std::vector<std::string> others = refusingAddresses(ex, kEach, 10 + kEach);
    others.insert(others.end(), mute.addresses.begin(), mute.addresses.end());
    const auto fetches = [&] { return d.plane->control.requests(kConfigPath).size(); };
    // Waits (bounded) until the gateway has fetched the current snapshot.
    const auto taken = [&]() -> asio::awaitable<bool> {
      const std::size_t n = fetches();
      co_return co_await eventually([&] { return fetches() > n; }, 15s);
    };
    Sampler s(rig.pid);
    long threads1 = 0;
    std::vector<long> after;
    bool applied = true;
    for (int episode = 0; episode < (d.quick ? 1 : 2) && applied; ++episode) {
      d.plane->point(rig.relay->address(), 120, others);
      // The dials run at once, then after each backoff (1.5-2.5 s, 3-5 s, 6-10 s), each held
      // up to the 5 s TLS limit by a mute relay.
      applied = co_await taken();
      co_await sleep(d.quick ? 8s : 20s);
      threads1 = std::max(threads1, threadCount(rig.pid));
      d.plane->point(rig.relay->address());
      // The cycle that drops them, then the one after it.
      applied = applied && co_await taken() && co_await taken();
      co_await sleep(1s);
      after.push_back(rssKiB(rig.pid));
    }
    s.stop();
    mute.close();
    const long threads2 = threadCount(rig.pid), fds2 = fdCount(rig.pid);
    d.table.info(rig.name, "dials taken by the mute relays",
                 format("%d (%d relays refusing, %d mute)", mute.accepted.load(), kEach, kEach));
    d.table.add(rig.name, "threads before / with / after",
                format("%ld / %ld / %ld", threads0, threads1, threads2), "after <= before",
                threads2 <= threads0);
    d.table.add(rig.name, "fds before / after", format("%ld / %ld", rig.fds0, fds2),
                "after <= before", fds2 <= rig.fds0);
    d.table.info(rig.name, "RSS before / peak", mib(rig.rss0) + " / " + mib(s.peakRss()));
    std::string values;
    bool back = applied;
    for (long kib : after) {
      values += (values.empty() ? "" : " / ") + mib(kib);
      back = back && kib <= rig.rss0 + 2 * 1024;
    }
    d.table.add(rig.name, "RSS a control cycle after each drop",
                applied ? values : "snapshot not fetched", "<= before + 2.0 MiB", back);
    const bool ok = co_await echoVia(*rig.relay, rig.tunnel);
    d.table.add(rig.name, "first relay's tunnel", ok ? "echo ok" : "echo failed", "echo ok", ok);
  }
  co_await rig.finish();
}

std::string header(tw::mux::FrameType type, std::uint16_t flags, std::uint32_t id,
                   std::uint32_t length) {
  auto h = tw::mux::encode(tw::mux::Header(type, flags, id, length));
  return std::string(h.begin(), h.end());
}

struct Flood {
  std::string name;
  const char* unit;
  bool readBack;  // read and drop what the gateway sends
  long boundKiB;  // allowed growth of resident memory
  std::function<std::string(std::uint32_t&)> batch;
};

// Floods the gateway with frames that `batch` makes, for `duration` or until
// the gateway's memory passes the cap; then drops the connection and checks that the gateway
// is alive, comes back and gives its descriptors back.
asio::awaitable<void> flood(Drill& d, const Flood& f) {
  auto ex = co_await asio::this_coro::executor;
  RawRelay relay(ex, d.plane->relayTls);
  std::optional<Sampler> sampler;
  long fds0 = 0, rss0 = 0;
  int pid = 0;
  std::uint64_t sent = 0;
  double secs = 0;
  bool stalled = false, capped = false;
  const auto duration = d.quick ? 5s : 20s;
  relay.script = [&](std::shared_ptr<tw::tunnel::TlsConn> c) -> asio::awaitable<void> {
    relay.script = drain;
    co_await sleep(500ms);
    fds0 = fdCount(pid);
    rss0 = rssKiB(pid);
    sampler.emplace(pid);
    if (f.readBack) {
      auto strand = co_await asio::this_coro::executor;
      asio::co_spawn(strand, drain(c), asio::detached);
    }
    std::uint32_t counter = 0;
    const auto t0 = Clock::now();
    while (Clock::now() < t0 + duration) {
      if (sampler->peakRss() > kRssCapKiB) {
        capped = true;
        break;
      }
      const std::string frames = f.batch(counter);
      c->set_write_deadline(Clock::now() + 5s);
      const std::array bufs{asio::buffer(frames)};
      auto w = co_await c->write_all(bufs);
      if (w.ec) {
        stalled = true;  // the gateway stopped reading for 5 s
        break;
      }
      sent = counter;
    }
    secs = since(t0);
    c->close();
  };
  d.plane->point(relay.server.address());
  Gateway gw(d);
  pid = gw.pid();
  bool up = co_await relay.waitHellos(1, 15s);
  if (up) up = co_await eventually([&] { return sampler.has_value(); });
  if (up) {
    const auto flooded = Clock::now();
    const bool back = co_await relay.waitHellos(2, duration + 45s);
    sampler->stop();
    d.table.info(f.name, std::string(f.unit) + " sent",
                 format("%llu in %.1f s%s", static_cast<unsigned long long>(sent), secs,
                        stalled ? ", then the gateway stopped reading" : ""));
    d.table.add(f.name, "fds before / peak", format("%ld / %ld", fds0, sampler->peakFds()),
                format("peak <= before + %ld", kStreamLimit + 16),
                sampler->peakFds() <= fds0 + kStreamLimit + 16);
    const long bound = f.boundKiB;
    d.table.add(f.name, "RSS before / peak",
                mib(rss0) + " / " + mib(sampler->peakRss()) + (capped ? " (cap hit)" : ""),
                "peak <= before + " + mib(bound), !capped && sampler->peakRss() <= rss0 + bound);
    d.table.add(f.name, "back online (new hello)",
                back ? format("%.1f s after the flood began",
                              std::chrono::duration<double>(relay.lastHello - flooded).count())
                     : "no",
                "within flood + 45 s", back);
    if (back) {
      const bool fdsBack = co_await eventually([&] { return fdCount(pid) <= fds0 + 2; }, 15s);
      d.table.add(f.name, "fds after", std::to_string(fdCount(pid)), "<= before + 2 within 15 s",
                  fdsBack);
      d.table.info(f.name, "RSS after", mib(rssKiB(pid)));
      // The next control cycle gives back what the flood left free.
      co_await sleep(12s);
      const long later = rssKiB(pid);
      d.table.add(f.name, "RSS a control cycle later", mib(later), "<= before + 2.0 MiB",
                  later <= rss0 + 2 * 1024);
    }
  } else {
    d.table.add(f.name, "tunnel up after start", "no", "within 15 s", false);
  }
  co_await relay.server.close();
  gw.stop(f.name);
}

asio::awaitable<void> pingFlood(Drill& d) {
  // Ping requests as fast as the connection takes them; the replies are never read. Nothing
  // but queued replies can grow: a fixed allowance.
  const Flood f{"ping-flood", "pings", false, 64 * 1024, [](std::uint32_t& n) {
                  std::string out;
                  for (int i = 0; i < 1024; ++i)
                    out += header(tw::mux::FrameType::ping, tw::mux::flag::syn, 0, n++);
                  return out;
                }};
  co_await flood(d, f);
}

asio::awaitable<void> streamFlood(Drill& d) {
  // New streams, each a SYN with its open record for the echo route, far beyond the stream
  // limit; the gateway's answers are read and dropped. At most 1024 streams are served, each
  // with two pump buffers; the rest is room for the queues.
  const std::string body = tw::tunnel::encode(tw::tunnel::Open{kEcho, "tcp"});
  std::string open{char(body.size() >> 8), char(body.size() & 0xff)};
  open += body;
  const Flood f{"stream-flood", "streams", true, kStreamLimit * 2 * kPumpBufferKiB + 64 * 1024,
                [open](std::uint32_t& n) {
                  std::string out;
                  for (int i = 0; i < 256; ++i) {
                    const std::uint32_t id = 2 * n++ + 1;
                    out += header(tw::mux::FrameType::data, tw::mux::flag::syn, id,
                                  std::uint32_t(open.size()));
                    out += open;
                  }
                  return out;
                }};
  co_await flood(d, f);
}

struct Scenario {
  const char* name;
  asio::awaitable<void> (*run)(Drill&);
};
const Scenario kScenarios[] = {
    {"churn", churn},
    {"idle", idle},
    {"slow-reader", slowReader},
    {"relay-restart", relayRestart},
    {"relay-silent", relaySilent},
    {"control-phases", controlPhases},
    {"relay-burst", relayBurst},
    {"ping-flood", pingFlood},
    {"stream-flood", streamFlood},
};

}  // namespace

int main(int argc, char** argv) {
  Drill d;
  d.binary = TW_GATEWAY_BINARY;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      d.quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--push-mib" && i + 1 < argc) {
      d.pushMiB = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--gateway" && i + 1 < argc) {
      d.binary = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--short] [--only NAME] [--gateway PATH] [--push-mib N]\nscenarios:", argv[0]);
      for (const auto& s : kScenarios) std::fprintf(stderr, " %s", s.name);
      std::fprintf(stderr, "\n");
      return 2;
    }
  }
  if (::access(d.binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "gateway binary not found: %s\n", d.binary.c_str());
    return 2;
  }
  if (!only.empty() && std::none_of(std::begin(kScenarios), std::end(kScenarios),
                                    [&](const Scenario& s) { return only == s.name; })) {
    std::fprintf(stderr, "unknown scenario: %s\n", only.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  tw::tunnel::testing::TcpTarget echoTarget(io.get_executor());
  SlowReader slow(io.get_executor());
  Plane plane(echoTarget.address(), slow.address());
  d.plane = &plane;
  d.slow = &slow;

  const auto start = Clock::now();
  for (const auto& s : kScenarios) {
    if (!only.empty() && only != s.name) continue;
    std::fprintf(stderr, "%s ...\n", s.name);
    bool done = false;
    asio::co_spawn(io, s.run(d), [&](std::exception_ptr e) {
      done = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          d.table.add(s.name, "drill error", x.what(), "none", false);
        }
      }
      io.stop();
    });
    // Every wait inside is bounded; this is the backstop.
    io.run_for(d.quick ? 3min : 10min);
    io.restart();
    if (!done) {
      d.table.add(s.name, "scenario finished", "overran", "in time", false);
      d.table.print();
      std::fflush(stderr);
      if (d.current > 0) ::kill(d.current, SIGKILL);
      std::_Exit(1);
    }
  }
  std::printf("gateway drill (%s), %.0f s\n", d.quick ? "short" : "full", since(start));
  d.table.print();
  echoTarget.close();
  slow.close();
  return d.table.failed() ? 1 : 0;
}
