// The companions' drill: what a stranger on the network can do to the relay and the control
// plane. It starts the real tarnwick-relay and tarnwick-control programs (paths by flag, so
// that an old and a new build can be measured alike) with a deployment file and certificates
// of its own, attacks them from source addresses of their own on 127.0.0.0/8 while a
// legitimate gateway (in process, from the tunnel library, 127.0.0.3) and legitimate clients
// try to get through, watches the attacked process in /proc (resident memory, descriptors,
// CPU), and prints one table. The exit status is 1 when a bound is broken.
//
//   companion_drill [--short] [--only NAME] [--relay PATH] [--control PATH]
//
// The programs run with their production limits, which no flag changes: some scenarios last
// as long as those limits, whatever the mode. --short shrinks the attacks' durations; the
// download past the relay's 120 s pump idle limit runs only without it.
//
// Scenarios (--only NAME), each against fresh programs:
//   control-chunked       chunked POSTs whose size line, or trailer section, never ends
//   relay-udp-backlog     UDP clients of 32 addresses faster than their gateway drains
//   relay-descriptors     1100+ idle clients of one mapping, the relay at 1024 descriptors
//   relay-preauth         silent connections hold the relay's pre-authentication slots
//   control-slots         silent or kept-alive connections hold the control plane's slots
//   relay-stream-share    1030 UDP client addresses of one mapping take the tunnel's streams
//   relay-oneway          a download past the relay's pump idle limit (full run only)
//   relay-reload          a reload that gives a listen address to another mapping id
//   relay-keyupdate       TLS 1.3 key updates, each asking for one back, never read
//   relay-admin           idle connections hold the admin port
//   control-fault-origin  a cross-site style POST at the fault switch
//   deployment-newline    a gateway id with a line break, at start and at reload
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tls.hpp"
#include "bench/companion_gateway.hpp"
#include "bench/companion_net.hpp"
#include "bench/companion_procs.hpp"
#include "control/deployment.hpp"
#include "testing/pki.hpp"
#include "tunnel/message.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tw::drill;
using asio::ip::tcp;

// Who is who on loopback.
const std::string kAttacker = "127.0.0.2";
const std::string kGatewayFrom = "127.0.0.3";  // the legitimate gateway and its polls
const std::string kProbeFrom = "127.0.0.4";    // the operator's metrics and requests
const std::string kClientFrom = "127.0.0.5";   // a legitimate public client
const std::string kToken = "tok-1";

// An attack stops early when the attacked process grows by this much, to spare the machine.
constexpr long kGrowthCapKiB = 1024 * 1024;
// The one-way download: longer than the relay's 120 s pump idle limit.
constexpr int kDripSeconds = 135;

std::string format(const char* f, ...) {
  char buf[512];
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

void sleepFor(Clock::duration d) {
  std::this_thread::sleep_for(d);
}

// ---- The table.

struct Row {
  std::string scenario, figure, value, bound;
  bool ok;
};

class Table {
 public:
  void add(const std::string& scenario, std::string figure, std::string value, std::string bound,
           bool ok) {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "  %-20s %-44s %s  [%s] %s\n", scenario.c_str(), figure.c_str(),
                 value.c_str(), bound.c_str(), ok ? "ok" : "FAIL");
    rows_.push_back({scenario, std::move(figure), std::move(value), std::move(bound), ok});
  }
  void info(const std::string& scenario, std::string figure, std::string value) {
    add(scenario, std::move(figure), std::move(value), "-", true);
  }
  bool failed() const {
    std::lock_guard lock(mu_);
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return !r.ok; });
  }
  void print() const {
    std::lock_guard lock(mu_);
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
  mutable std::mutex mu_;
  std::vector<Row> rows_;
};

// ---- The deployment file.

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

struct Route {
  std::int64_t id;
  std::string protocol, target;
  Endpoint listen;
};

struct Deployment {
  int lease = 30;
  Endpoint relay;
  std::vector<Route> routes;               // of gw-1
  std::vector<std::string> otherGateways;  // ids of further gateways, without routes

  std::string json() const {
    const std::string hash = quoted(tw::control::tokenHash(kToken));
    std::string s = format("{\"lease_seconds\":%d,", lease);
    s += "\"relays\":[{\"node_id\":\"relay-1\",\"address\":" + quoted(relay.text()) +
         ",\"server_name\":\"localhost\"}],\"gateways\":[";
    s += "{\"id\":\"gw-1\",\"token_sha256\":" + hash + ",\"relays\":[\"relay-1\"],\"routes\":[";
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const Route& r = routes[i];
      if (i) s += ',';
      s += format("{\"mapping_id\":%lld,", static_cast<long long>(r.id)) +
           "\"protocol\":" + quoted(r.protocol) + ",\"target_addr\":" + quoted(r.target) +
           ",\"listen\":{\"relay-1\":" + quoted(r.listen.text()) + "}}";
    }
    s += "]}";
    for (const auto& id : otherGateways)
      s += ",{\"id\":" + quoted(id) + ",\"token_sha256\":" + hash + ",\"relays\":[\"relay-1\"]}";
    return s + "]}";
  }
};

// Replaces the file in one step, so that a program polling it never reads half of it.
void writeFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path);
}

// ---- The drill's world: certificates, local targets, the in-process host.

struct World {
  bool quick = false;
  std::string relayBinary, controlBinary;
  Table table;
  tw::testing::TempDir dir;
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({"localhost", "127.0.0.1"});
  fs::path cert = dir.write("server.pem", leaf.cert_pem);
  fs::path key = dir.write("server.key", leaf.key_pem);
  fs::path ca = dir.write("ca.pem", pki.ca_pem());
  std::shared_ptr<SSL_CTX> verifying = clientContext(ca.string());  // legitimate clients
  std::shared_ptr<SSL_CTX> anyTls = clientContext("");              // attackers
  std::shared_ptr<SSL_CTX> tls13 = clientContext("", true);
  std::shared_ptr<asio::ssl::context> gatewayTls = tw::make_client_context(pki.client_settings());
  Host* host = nullptr;
  std::string echo, udpEcho, drip;  // local targets
  int serial = 0;

  fs::path file(const std::string& stem) {
    return dir.path() / format("%s-%d", stem.c_str(), ++serial);
  }
  Clock::duration pick(Clock::duration quickValue, Clock::duration fullValue) const {
    return quick ? quickValue : fullValue;
  }
};

bool accepting(const Endpoint& at, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Client::tcp("127.0.0.1", at, in(200ms))) return true;
    sleepFor(50ms);
  }
  return false;
}

class RelayProgram {
 public:
  Endpoint tunnel{"127.0.0.1", freePort()};
  Endpoint admin{"127.0.0.1", freePort()};

  explicit RelayProgram(World& w) : w_(w), file_(w.file("relay") += ".json") {}

  // Writes the file, starts the program and waits until its admin port answers (it opens
  // that one last).
  bool start(Deployment d, std::optional<long> nofile = std::nullopt) {
    launch(std::move(d), nofile);
    return accepting(admin, 10s) && child_->running();
  }
  void launch(Deployment d, std::optional<long> nofile = std::nullopt) {
    d.relay = tunnel;
    writeFile(file_, d.json());
    child_ = std::make_unique<Child>(
        w_.relayBinary,
        std::vector<std::string>{"--deployment", file_.string(), "--node", "relay-1", "--cert",
                                 w_.cert.string(), "--key", w_.key.string(), "--listen",
                                 tunnel.text(), "--admin", admin.text()},
        w_.file("relay") += ".log", nofile);
  }
  void rewrite(Deployment d) {
    d.relay = tunnel;
    writeFile(file_, d.json());
  }
  Child& child() { return *child_; }
  pid_t pid() const { return child_->pid(); }

 private:
  World& w_;
  fs::path file_;
  std::unique_ptr<Child> child_;
};

class ControlProgram {
 public:
  Endpoint at{"127.0.0.1", freePort()};

  explicit ControlProgram(World& w) : w_(w), file_(w.file("control") += ".json") {}

  bool start(const Deployment& d, bool faultSwitch = false) {
    launch(d, faultSwitch);
    return accepting(at, 10s) && child_->running();
  }
  void launch(const Deployment& d, bool faultSwitch = false) {
    writeFile(file_, d.json());
    std::vector<std::string> args{"--deployment", file_.string(),  "--cert",   w_.cert.string(),
                                  "--key",        w_.key.string(), "--listen", at.text()};
    if (faultSwitch) args.push_back("--fault-switch");
    child_ = std::make_unique<Child>(w_.controlBinary, args, w_.file("control") += ".log");
  }
  void rewrite(const Deployment& d) { writeFile(file_, d.json()); }
  Child& child() { return *child_; }
  pid_t pid() const { return child_->pid(); }

 private:
  World& w_;
  fs::path file_;
  std::unique_ptr<Child> child_;
};

Deployment basic(const World& w) {
  Deployment d;
  d.relay = {"127.0.0.1", 7443};
  d.routes = {{1, "tcp", w.echo, {"127.0.0.1", freePort()}}};
  return d;
}

// ---- Legitimate requests.

// The gateway's authenticated poll; the status, or -1.
int gatewayPoll(World& w, const Endpoint& control, Deadline d, std::string* body = nullptr) {
  auto c = Client::tls(w.verifying.get(), kGatewayFrom, control, d);
  if (!c) return -1;
  return c->http("GET /v1/gateway/config HTTP/1.1\r\nHost: " + control.text() +
                     "\r\nAuthorization: Bearer gw-1:" + kToken +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
                 d, body);
}

// One round trip through a TCP mapping.
bool echo(const std::string& from, const Endpoint& to, Deadline d) {
  auto c = Client::tcp(from, to, d);
  if (!c) return false;
  const std::string out = "companion drill echo";
  if (!c->send(out, d)) return false;
  std::string got;
  char buf[256];
  while (got.size() < out.size()) {
    const long n = c->recv(buf, sizeof buf, d);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == out;
}

std::optional<double> echoUntil(const std::string& from, const Endpoint& to, Clock::duration window,
                                std::chrono::milliseconds each) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < window) {
    if (echo(from, to, in(each))) return since(t0);
    sleepFor(200ms);
  }
  return std::nullopt;
}

// The admin port's /metrics text, or empty.
std::string scrape(const Endpoint& admin, Deadline d) {
  std::string body;
  auto c = Client::tcp(kProbeFrom, admin, d);
  if (!c ||
      c->http("GET /metrics HTTP/1.1\r\nHost: " + admin.text() + "\r\nConnection: close\r\n\r\n", d,
              &body) != 200)
    return {};
  return body;
}

// The sum over every series of a metric family, or nullopt when /metrics has none.
std::optional<long long> metricSum(const std::string& text, const std::string& family) {
  std::optional<long long> sum;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.rfind(family, 0) != 0 || line.size() <= family.size() ||
        (line[family.size()] != '{' && line[family.size()] != ' '))
      continue;
    const auto space = line.rfind(' ');
    sum = sum.value_or(0) + std::atoll(std::string(line.substr(space + 1)).c_str());
  }
  return sum;
}

int metrics(const Endpoint& admin, Deadline d) {
  auto c = Client::tcp(kProbeFrom, admin, d);
  if (!c) return -1;
  return c->http("GET /metrics HTTP/1.1\r\nHost: " + admin.text() + "\r\nConnection: close\r\n\r\n",
                 d);
}

std::string after(const std::optional<double>& t, const std::string& otherwise) {
  return t ? format("after %.1f s", *t) : otherwise;
}

void aliveRow(World& w, const std::string& name, Child& c, const char* what) {
  const bool up = c.running();
  w.table.add(name, std::string(what) + " alive after the attack", up ? "yes" : "no (ended)", "yes",
              up);
}

std::vector<std::string> sources(const char* prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(format("%s%d", prefix, i));
  return out;
}

// ---- 1. Control plane: chunked bodies that never end their framing.

void controlChunked(World& w) {
  const std::string name = "control-chunked";
  const std::string post =
      "POST /v1/gateway/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer gw-1:" +
      kToken + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  for (int i = 0; i < 16; ++i)
    trailers += format("X-Pad-%d: ", i) + std::string(1000, 'a') + "\r\n";
  struct Variant {
    const char* what;
    std::string head, piece;
  };
  const Variant variants[] = {
      {"chunk-size line", post + "1;x=", std::string(16384, 'a')},
      {"trailers", post + "1\r\na\r\n0\r\n", trailers},
  };
  const int connections = 4;
  for (const Variant& v : variants) {
    ControlProgram c(w);
    if (!c.start(basic(w))) {
      w.table.add(name, std::string(v.what) + ": control plane up", "no", "yes", false);
      continue;
    }
    sleepFor(300ms);
    const long rss0 = rssKiB(c.pid());
    Sampler s(c.pid());
    std::atomic<long long> sent{0};
    std::atomic<int> opened{0};
    std::atomic<bool> capped{false};
    const auto t0 = Clock::now();
    const auto end = t0 + w.pick(8s, 12s);
    std::vector<std::thread> attackers;
    for (int i = 0; i < connections; ++i)
      attackers.emplace_back([&] {
        while (Clock::now() < end && !capped) {
          auto conn = Client::tls(w.anyTls.get(), kAttacker, c.at, std::min(in(3000ms), end));
          if (!conn) {
            sleepFor(100ms);
            continue;
          }
          ++opened;
          if (!conn->send(v.head, std::min(in(3000ms), end))) continue;
          while (Clock::now() < end) {
            if (s.peakRss() > rss0 + kGrowthCapKiB) {
              capped = true;
              break;
            }
            const long n = conn->sendNow(v.piece);
            if (n < 0) break;  // the control plane hung up
            if (n == 0) waitFor(conn->fd(), POLLOUT, std::min(in(100ms), end));
            sent += n;
          }
        }
      });
    for (auto& t : attackers) t.join();
    const double secs = since(t0);
    sleepFor(500ms);
    s.stop();
    w.table.info(name, std::string(v.what) + ": sent",
                 format("%.1f MiB in %.1f s over %d connections (%d at once)",
                        sent.load() / 1048576.0, secs, opened.load(), connections));
    const long growth = s.peakRss() - rss0;
    w.table.add(name, std::string(v.what) + ": RSS before / peak",
                mib(rss0) + " / " + mib(s.peakRss()) + (capped ? " (cap hit)" : ""),
                "growth <= 4.0 MiB", !capped && growth <= 4 * 1024);
    const int status = gatewayPoll(w, c.at, in(5000ms));
    w.table.add(name, std::string(v.what) + ": gateway poll afterwards", format("%d", status),
                "200", status == 200);
    aliveRow(w, name, c.child(), "control plane");
  }
}

// ---- 2. Relay: UDP clients faster than their gateway drains.

void relayUdpBacklog(World& w) {
  const std::string name = "relay-udp-backlog";
  RelayProgram r(w);
  Deployment d;
  const Endpoint udp{"127.0.0.1", freePort(true)};
  d.routes = {{1, "udp", w.udpEcho, udp}};
  if (!r.start(d)) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  Gateway gw(*w.host, w.gatewayTls,
             {.relay = r.tunnel,
              .targets = {{1, tw::tunnel::Target("udp", w.udpEcho)}},
              .mode = Gateway::Mode::stall});
  if (!gw.dial()) {
    w.table.add(name, "gateway online", "no", "yes", false);
    return;
  }
  sleepFor(500ms);
  const long rss0 = rssKiB(r.pid());
  Sampler s(r.pid());
  const auto froms = sources("127.0.2.", 32);
  std::vector<int> socks;
  for (const auto& f : froms) socks.push_back(udpSocket(f));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string datagram(60000, 'u');
  long sent = 0;
  bool capped = false;
  const auto t0 = Clock::now();
  const auto end = t0 + w.pick(8s, 15s);
  // About 1000 datagrams a second in all, in small bursts so that the relay's socket buffer
  // (about 200 KiB) takes each one: 60 MB/s offered, some 30 a second from each address.
  std::size_t next = 0;
  while (Clock::now() < end && !capped) {
    for (int i = 0; i < 3; ++i, ++next) {
      const int fd = socks[next % socks.size()];
      if (fd >= 0 && ::sendto(fd, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
        ++sent;
    }
    capped = s.peakRss() > rss0 + kGrowthCapKiB;
    sleepFor(3ms);
  }
  const double secs = since(t0);
  for (int fd : socks) ::close(fd);
  sleepFor(500ms);
  s.stop();
  w.table.info(name, "datagrams sent (60000 bytes)",
               format("%ld in %.1f s from %zu addresses", sent, secs, froms.size()));
  w.table.info(name, "streams the stalled gateway acknowledged", format("%ld", gw.streams()));
  w.table.add(name, "relay RSS before / peak",
              mib(rss0) + " / " + mib(s.peakRss()) + (capped ? " (cap hit)" : ""),
              "growth <= 64.0 MiB", !capped && s.peakRss() - rss0 <= 64 * 1024);
  aliveRow(w, name, r.child(), "relay");
  gw.close();
  sleepFor(3s);
  w.table.info(name, "relay RSS once the gateway left", mib(rssKiB(r.pid())));
}

// ---- 3. Relay: public clients take every descriptor.

void relayDescriptors(World& w) {
  const std::string name = "relay-descriptors";
  RelayProgram r(w);
  Deployment d;
  const Endpoint a{"127.0.0.1", freePort()}, b{"127.0.0.1", freePort()};
  d.routes = {{1, "tcp", w.echo, a}, {2, "tcp", w.echo, b}};
  // The usual default soft limit of a service started by hand.
  if (!r.start(d, 1024)) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  w.table.info(name, "relay descriptor limit (soft)", format("%ld", nofileLimit(r.pid())));
  Gateway gw(*w.host, w.gatewayTls,
             {.relay = r.tunnel,
              .targets = {{1, tw::tunnel::Target("tcp", w.echo)},
                          {2, tw::tunnel::Target("tcp", w.echo)}}});
  if (!gw.dial()) {
    w.table.add(name, "gateway online", "no", "yes", false);
    return;
  }
  const bool before = metrics(r.admin, in(3000ms)) == 200 && echo(kClientFrom, b, in(3000ms));
  w.table.add(name, "before: /metrics, other mapping", before ? "answered, echo" : "no",
              "answered, echo", before);
  const long fds0 = fdCount(r.pid());
  // From 16 addresses, so that a share per address does not stop the flood before the
  // descriptors run out; at a pace the drill's gateway answers.
  const long total = w.quick ? 1100 : 1500;
  IdleFlood flood({.from = sources("127.0.3.", 16),
                   .to = a,
                   .perSecond = 200,
                   .maxTotal = static_cast<std::size_t>(total),
                   .duration = 120s});
  // Until every client is connected and the relay's descriptors stop moving.
  const auto t0 = Clock::now();
  long last = -1, fds = fdCount(r.pid());
  auto steadySince = Clock::now();
  while (Clock::now() - t0 < 20s) {
    sleepFor(250ms);
    fds = fdCount(r.pid());
    if (fds != last) steadySince = Clock::now();
    last = fds;
    if (flood.opened() >= total && Clock::now() - steadySince >= 1s) break;
  }
  w.table.info(name, "idle clients of one mapping",
               format("%ld opened from 16 addresses, %ld held", flood.opened(), flood.held()));
  w.table.info(name, "relay fds before / with the clients", format("%ld / %ld", fds0, fds));
  w.table.info(name, "streams the gateway serves", format("%ld", gw.streams()));

  // A connection waiting in the admin port's queue, as a scraper's would.
  const int pending = startConnect(kProbeFrom, r.admin);
  CpuMeter cpu(r.pid());
  sleepFor(3s);
  const double busy = cpu.percent();
  ::close(pending);
  w.table.add(name, "relay CPU, an admin connection waiting", format("%.0f%% of a core", busy),
              "<= 25%", busy <= 25);
  const int m = metrics(r.admin, in(3000ms));
  w.table.add(name, "GET /metrics while the clients hold on", m == 200 ? "answered" : "no answer",
              "answered within 3 s", m == 200);
  const auto tls0 = Clock::now();
  const bool shaken = Client::tls(w.anyTls.get(), "127.0.0.6", r.tunnel, in(5000ms)) != nullptr;
  w.table.add(name, "a gateway's TLS handshake",
              shaken ? format("completes in %.1f s", since(tls0)) : "not within 5 s",
              "completes within 5 s", shaken);
  const bool other = echo(kClientFrom, b, in(3000ms));
  w.table.add(name, "a client of another mapping", other ? "gets through" : "no echo within 3 s",
              "echo within 3 s", other);
  w.table.info(name, "legitimate tunnel", gw.online() ? "still online" : "lost");

  flood.stop();
  sleepFor(3s);
  const int m2 = metrics(r.admin, in(3000ms));
  const bool other2 = echo(kClientFrom, b, in(3000ms));
  w.table.add(name, "after the clients left: /metrics, other mapping",
              format("%s, %s", m2 == 200 ? "answered" : "no answer", other2 ? "echo" : "no echo"),
              "answered, echo", m2 == 200 && other2);
  // Clients are turned away when the gateway refuses their streams or does not answer in
  // time: then the drill's own gateway fell behind, and the attack was weaker than planned.
  const auto refusals =
      metricSum(scrape(r.admin, in(3000ms)), "tarnwick_relay_stream_refusals_total");
  if (refusals)
    w.table.add(name, "streams the drill's gateway refused", format("%lld", *refusals),
                "0 (else the drill fell behind)", *refusals == 0);
  aliveRow(w, name, r.child(), "relay");
}

// ---- 4. Relay: connections that never say hello crowd out a gateway.

void relayPreauth(World& w) {
  const std::string name = "relay-preauth";
  RelayProgram r(w);
  if (!r.start(basic(w))) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  Gateway gw(*w.host, w.gatewayTls,
             {.relay = r.tunnel, .targets = {{1, tw::tunnel::Target("tcp", w.echo)}}});
  if (!gw.dial()) {
    w.table.add(name, "gateway online", "no", "yes", false);
    return;
  }
  // Up to 200 new connections a second, each silent until the relay closes it, and each
  // closed one replaced at once: every pre-authentication slot that frees goes to the flood
  // within milliseconds.
  const double rate = 200;
  const auto duration = w.pick(16s, 30s);
  const auto t0 = Clock::now();
  IdleFlood flood({.from = {kAttacker},
                   .to = r.tunnel,
                   .perSecond = rate,
                   .maxHeld = 100,
                   .maxTotal = static_cast<std::size_t>(rate * 60),
                   .duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration)});
  sleepFor(4s);  // the relay's 5 s pre-authentication slots fill
  gw.close();    // the gateway restarts
  const auto left = t0 + duration - Clock::now() - 1s;
  const auto online = gw.dialUntil(left);
  const long opened = flood.opened();
  flood.stop();
  w.table.info(name, "silent connections from " + kAttacker,
               format("%ld over %.0f s (at most %.0f/s, 100 held)", opened, since(t0), rate));
  w.table.add(
      name, "restarted gateway online during the flood",
      after(online, format("not within %.0f s", std::chrono::duration<double>(left).count())),
      "<= 5 s", online && *online <= 5);
  if (!online) {
    const auto later = gw.dialUntil(15s);
    w.table.info(name, "online once the flood ended", after(later, "not within 15 s"));
  }
  aliveRow(w, name, r.child(), "relay");
}

// ---- 5. Control plane: strangers hold every connection slot.

// TLS connections at a pace from one address, each sending a request at once and again every
// 29 s, within the control plane's 30 s keep-alive; on threads of their own (a handshake
// each), bounded in count and time.
class KeepAliveFlood {
 public:
  KeepAliveFlood(World& w, Endpoint to, double perSecond, std::size_t maxHeld,
                 Clock::duration duration) {
    for (int i = 0; i < kThreads; ++i)
      threads_.emplace_back([this, &w, to, perSecond, maxHeld, duration] {
        loop(w, to, perSecond / kThreads, maxHeld / kThreads, duration);
      });
  }
  ~KeepAliveFlood() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::atomic<long> opened{0}, refused{0}, held{0};

 private:
  static constexpr int kThreads = 3;

  void loop(World& w, const Endpoint& to, double perSecond, std::size_t maxHeld,
            Clock::duration duration) {
    struct Held {
      std::unique_ptr<Client> c;
      Clock::time_point sent;
    };
    std::vector<Held> conns;
    const std::string request = "GET /v1/status HTTP/1.1\r\nHost: " + to.text() + "\r\n\r\n";
    const auto t0 = Clock::now();
    long attempts = 0;
    while (!stop_ && Clock::now() - t0 < duration) {
      if (conns.size() < maxHeld && attempts < static_cast<long>(since(t0) * perSecond) + 1) {
        ++attempts;
        auto c = Client::tls(w.anyTls.get(), kAttacker, to, in(2000ms));
        if (c && c->http(request, in(2000ms)) > 0) {
          ++opened;
          ++held;
          conns.push_back({std::move(c), Clock::now()});
        } else {
          ++refused;
        }
      } else {
        sleepFor(5ms);
      }
      for (auto it = conns.begin(); it != conns.end();) {
        bool keep = !peerGone(it->c->fd());
        if (keep && Clock::now() - it->sent >= 29s) {
          keep = it->c->http(request, in(2000ms)) > 0;
          it->sent = Clock::now();
        }
        if (!keep) --held;
        it = keep ? it + 1 : conns.erase(it);
      }
    }
    held -= static_cast<long>(conns.size());
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void controlSlots(World& w) {
  const std::string name = "control-slots";
  // Up to 100 new connections a second, each closed one replaced at once, so that every slot
  // that frees goes to the flood within milliseconds; 300 wanted against 256 slots.
  const double rate = 100;
  const std::size_t wanted = 300;
  const auto fill = 8s;
  const auto window = w.pick(8s, 20s);
  for (const bool keepAlive : {false, true}) {
    const std::string what = keepAlive ? "TLS keep-alive requests" : "silent connections";
    ControlProgram c(w);
    if (!c.start(basic(w))) {
      w.table.add(name, what + ": control plane up", "no", "yes", false);
      continue;
    }
    const int first = gatewayPoll(w, c.at, in(3000ms));
    w.table.add(name, what + ": gateway poll before", format("%d", first), "200", first == 200);
    const auto duration = fill + window + 2s;
    std::optional<IdleFlood> idle;
    std::optional<KeepAliveFlood> kept;
    if (keepAlive) {
      kept.emplace(w, c.at, rate, wanted, duration);
    } else {
      idle.emplace(IdleFlood::Plan{
          .from = {kAttacker},
          .to = c.at,
          .perSecond = rate,
          .maxHeld = wanted,
          .maxTotal = static_cast<std::size_t>(rate * 60),
          .duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration)});
    }
    sleepFor(fill);
    const long heldThen = keepAlive ? kept->held.load() : idle->held();
    // The gateway polls once per cycle, each poll on a connection of its own; here one a
    // second, each given 3 s.
    int answered = 0, polls = 0;
    double slowest = 0;
    const auto polling = Clock::now();
    while (Clock::now() - polling < window) {
      const auto t = Clock::now();
      ++polls;
      if (gatewayPoll(w, c.at, in(3000ms)) == 200) {
        ++answered;
        slowest = std::max(slowest, since(t));
      }
      while (Clock::now() - t < 1s) sleepFor(20ms);
    }
    if (keepAlive) {
      kept->stop();
      w.table.info(name, what + " from " + kAttacker,
                   format("%ld opened (at most %.0f/s), %ld held when the gateway polled, %ld "
                          "refused",
                          kept->opened.load(), rate, heldThen, kept->refused.load()));
    } else {
      idle->stop();
      w.table.info(name, what + " from " + kAttacker,
                   format("%ld opened (at most %.0f/s), %ld held when the gateway polled",
                          idle->opened(), rate, heldThen));
    }
    w.table.add(name, what + ": gateway polls answered",
                format("%d of %d", answered, polls) +
                    (answered ? format(", slowest %.1f s", slowest) : std::string()),
                "all, each within 3 s", answered == polls);
    aliveRow(w, name, c.child(), "control plane");
  }
}

// ---- 6. Relay: one mapping's clients take every stream of the gateway.

void relayStreamShare(World& w) {
  const std::string name = "relay-stream-share";
  RelayProgram r(w);
  Deployment d;
  const Endpoint u{"127.0.0.1", freePort(true)}, b{"127.0.0.1", freePort()};
  d.routes = {{1, "udp", w.udpEcho, u}, {2, "tcp", w.echo, b}};
  if (!r.start(d)) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  Gateway gw(*w.host, w.gatewayTls,
             {.relay = r.tunnel,
              .targets = {{1, tw::tunnel::Target("udp", w.udpEcho)},
                          {2, tw::tunnel::Target("tcp", w.echo)}}});
  if (!gw.dial()) {
    w.table.add(name, "gateway online", "no", "yes", false);
    return;
  }
  const bool before = echo(kClientFrom, b, in(3000ms));
  w.table.add(name, "a TCP client of mapping 2 before", before ? "echo" : "no echo", "echo",
              before);
  // 1030 addresses: 127.1.0.1 .. 127.1.4.30.
  const int count = 1030;
  std::vector<int> socks;
  for (int i = 0; i < count; ++i)
    socks.push_back(udpSocket(format("127.1.%d.%d", i / 250, i % 250 + 1)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(u.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> stop{false};
  std::atomic<bool> firstRound{false};
  std::atomic<long> sent{0};
  const auto duration = w.pick(16s, 25s);
  // Each address sends a datagram every 5 s, the first round at 400 a second.
  std::thread sender([&] {
    const auto t0 = Clock::now();
    const char datagram[64] = "now and then";
    while (!stop && Clock::now() - t0 < duration) {
      const auto round = Clock::now();
      for (std::size_t i = 0; i < socks.size() && !stop; ++i) {
        if (socks[i] >= 0 && ::sendto(socks[i], datagram, sizeof datagram, 0,
                                      reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
          ++sent;
        if (i % 10 == 9) sleepFor(25ms);
      }
      firstRound = true;
      while (!stop && Clock::now() - round < 5s) sleepFor(50ms);
    }
  });
  const auto t0 = Clock::now();
  while (!firstRound && Clock::now() - t0 < 10s) sleepFor(50ms);
  // Until the gateway's streams stop growing: every flow the relay lets in has its stream.
  long streams = gw.streams();
  for (auto still = Clock::now(); Clock::now() - still < 1s && Clock::now() - t0 < 15s;) {
    sleepFor(200ms);
    const long now = gw.streams();
    if (now != streams) still = Clock::now();
    streams = now;
  }
  const auto through = echoUntil(kClientFrom, b, 8s, 2000ms);
  stop = true;
  sender.join();
  for (int fd : socks) ::close(fd);
  w.table.info(name, "UDP client addresses of mapping 1",
               format("%d, %ld datagrams of 64 bytes", count, sent.load()));
  w.table.info(name, "streams the gateway served", format("%ld", streams));
  w.table.add(name, "a TCP client of mapping 2", after(through, "no echo within 8 s"), "<= 2 s",
              through && *through <= 2);
  aliveRow(w, name, r.child(), "relay");
}

// ---- 7. Relay: a one-way download longer than the pump idle limit.

void relayOneWay(World& w) {
  const std::string name = "relay-oneway";
  if (w.quick) {
    w.table.info(name, "download past the 120 s pump idle limit",
                 "not measured in --short (the limit cannot be shortened from outside)");
    return;
  }
  RelayProgram r(w);
  Deployment d;
  const Endpoint c{"127.0.0.1", freePort()};
  d.routes = {{3, "tcp", w.drip, c}};
  if (!r.start(d)) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  Gateway gw(*w.host, w.gatewayTls,
             {.relay = r.tunnel, .targets = {{3, tw::tunnel::Target("tcp", w.drip)}}});
  if (!gw.dial()) {
    w.table.add(name, "gateway online", "no", "yes", false);
    return;
  }
  const long expected = kDripSeconds * 1024L;
  const auto t0 = Clock::now();
  auto client = Client::tcp(kClientFrom, c, in(5000ms));
  long got = 0, last = 1;
  char buf[4096];
  while (client &&
         (last = client->recv(buf, sizeof buf, t0 + std::chrono::seconds(kDripSeconds + 30))) > 0)
    got += last;
  const double secs = since(t0);
  const bool orderly = client && last == 0;
  w.table.add(name, format("download, 1 KiB a second for %d s", kDripSeconds),
              format("%ld of %ld bytes, %s after %.0f s", got, expected,
                     orderly ? "orderly end" : "cut off", secs),
              "all, orderly end", orderly && got == expected);
  aliveRow(w, name, r.child(), "relay");
}

// ---- 8. Relay: a reload that changes a mapping but keeps its listen address.

void relayReload(World& w) {
  const std::string name = "relay-reload";
  RelayProgram r(w);
  Deployment d;
  const Endpoint a{"127.0.0.1", freePort()};
  d.routes = {{1, "tcp", w.echo, a}};
  if (!r.start(d)) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  Gateway gw(*w.host, w.gatewayTls,
             {.relay = r.tunnel,
              .targets = {{1, tw::tunnel::Target("tcp", w.echo)},
                          {2, tw::tunnel::Target("tcp", w.echo)}}});
  if (!gw.dial()) {
    w.table.add(name, "gateway online", "no", "yes", false);
    return;
  }
  const bool before = echo(kClientFrom, a, in(3000ms));
  w.table.add(name, "client through the mapping before", before ? "echo" : "no echo", "echo",
              before);
  d.routes[0].id = 2;  // same listen address, another mapping id
  r.rewrite(d);
  const auto t0 = Clock::now();
  // The old mapping leaves /metrics once the relay has applied the file, whether or not the
  // new one could take its port.
  std::optional<double> seen;
  while (!seen && Clock::now() - t0 < 10s) {
    std::string body;
    auto c = Client::tcp(kProbeFrom, r.admin, in(2000ms));
    if (c &&
        c->http("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", in(2000ms),
                &body) == 200 &&
        body.find("mapping=\"1\"") == std::string::npos)
      seen = since(t0);
    else
      sleepFor(100ms);
  }
  w.table.info(name, "reload applied (mapping 1 gone from /metrics)",
               after(seen, "not within 10 s"));
  std::optional<double> back;
  if (seen) {
    const auto more = echoUntil(kClientFrom, a, 10s, 1000ms);
    if (more) back = *more + *seen;
  }
  w.table.add(name, "port carries clients again after the change",
              seen ? after(back, "not within 10 s of the reload") : "no reload", "<= 5 s",
              back && *back <= 5);
  aliveRow(w, name, r.child(), "relay");
}

// ---- 9. Relay: TLS 1.3 key updates, requested again and again, never read.

void relayKeyUpdate(World& w) {
  const std::string name = "relay-keyupdate";
  // After the hello the connection lasts until the relay's keep-alive gives up on it; before,
  // until the relay's 5 s handshake limit ends it (full run only: it shows little).
  for (const bool authenticated : {true, false}) {
    if (!authenticated && w.quick) continue;
    const std::string what = authenticated ? "after hello" : "before hello";
    RelayProgram r(w);
    if (!r.start(basic(w))) {
      w.table.add(name, what + ": relay up", "no", "yes", false);
      continue;
    }
    sleepFor(300ms);
    const long rss0 = rssKiB(r.pid());
    Sampler s(r.pid());
    long updates = 0, connections = 0;
    bool capped = false, refused = false;
    std::optional<double> cut;  // when the relay ended the first connection
    const auto t0 = Clock::now();
    const auto end = t0 + (authenticated ? 20s : 15s);
    while (Clock::now() < end && !capped && !refused) {
      // A small receive window: the relay's answers wait on its side, not in our kernel.
      auto c = Client::tls(w.tls13.get(), kAttacker, r.tunnel, std::min(in(5000ms), end), 4096);
      if (!c) {
        sleepFor(100ms);
        continue;
      }
      ++connections;
      if (authenticated) {
        const std::string body = tw::tunnel::encode(tw::tunnel::Hello("gw-1", kToken));
        std::string frame{char(body.size() >> 8), char(body.size() & 0xff)};
        frame += body;
        std::string ack;
        char buf[64];
        bool ok = c->send(frame, in(5000ms));
        while (ok && ack.size() < 13) {
          const long n = c->recv(buf, sizeof buf, in(5000ms));
          ok = n > 0;
          if (ok) ack.append(buf, static_cast<std::size_t>(n));
        }
        if (!ok || ack.find("true") == std::string::npos) {
          refused = true;
          break;
        }
      }
      // From here the records go to memory first and leave in batches: one send for a few
      // hundred key updates rather than one each.
      SSL* ssl = c->ssl();
      BIO* batch = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, batch);
      while (Clock::now() < end) {
        if (s.peakRss() > rss0 + kGrowthCapKiB) {
          capped = true;
          break;
        }
        for (int i = 0; i < 256; ++i) {
          if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) {
            ERR_clear_error();
            break;
          }
          ++updates;
        }
        char* data = nullptr;
        const long n = BIO_get_mem_data(batch, &data);
        const bool sent =
            sendAll(c->fd(), std::string_view(data, static_cast<std::size_t>(n)), end);
        (void)BIO_reset(batch);
        if (!sent && Clock::now() < end) {
          if (!cut) cut = since(t0);
          break;  // the relay ended the connection
        }
      }
    }
    const double secs = since(t0);
    sleepFor(500ms);
    s.stop();
    if (refused) {
      w.table.add(name, what + ": hello", "refused", "accepted", false);
      continue;
    }
    w.table.info(name, what + ": key updates sent",
                 format("%ld in %.1f s over %ld connection(s); %s", updates, secs, connections,
                        cut ? format("the first ended after %.1f s", *cut).c_str()
                            : "the relay kept it open"));
    w.table.add(name, what + ": relay RSS before / peak",
                mib(rss0) + " / " + mib(s.peakRss()) + (capped ? " (cap hit)" : ""),
                "growth <= 4.0 MiB", !capped && s.peakRss() - rss0 <= 4 * 1024);
    aliveRow(w, name, r.child(), "relay");
  }
}

// ---- 10. Relay: idle connections hold the admin port.

void relayAdmin(World& w) {
  const std::string name = "relay-admin";
  RelayProgram r(w);
  if (!r.start(basic(w))) {
    w.table.add(name, "relay up", "no", "yes", false);
    return;
  }
  const int first = metrics(r.admin, in(2000ms));
  w.table.add(name, "GET /metrics before", format("%d", first), "200", first == 200);
  const auto duration = w.pick(10s, 20s);
  IdleFlood hold({.from = {kAttacker},
                  .to = r.admin,
                  .perSecond = 20,
                  .maxHeld = 20,
                  .maxTotal = 20 * 60,
                  .duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration)});
  sleepFor(1500ms);
  const int probes = w.quick ? 6 : 15;
  int answered = 0;
  for (int i = 0; i < probes; ++i) {
    const auto t = Clock::now();
    if (metrics(r.admin, in(2000ms)) == 200) ++answered;
    while (Clock::now() - t < 1s) sleepFor(20ms);
  }
  const long held = hold.held(), opened = hold.opened();
  hold.stop();
  w.table.info(name, "idle connections from " + kAttacker,
               format("%ld held, %ld opened in all", held, opened));
  w.table.add(name, "GET /metrics from " + kProbeFrom,
              format("%d of %d answered (2 s each)", answered, probes), "all", answered == probes);
  aliveRow(w, name, r.child(), "relay");
}

// ---- 11. Control plane: a cross-site request at the fault switch.

void controlFaultOrigin(World& w) {
  const std::string name = "control-fault-origin";
  ControlProgram c(w);
  if (!c.start(basic(w), true)) {
    w.table.add(name, "control plane up", "no", "yes", false);
    return;
  }
  auto post = [&](const std::string& headers, const std::string& body) {
    auto conn = Client::tls(w.verifying.get(), kProbeFrom, c.at, in(3000ms));
    if (!conn) return -1;
    return conn->http("POST /v1/fault HTTP/1.1\r\nHost: " + c.at.text() + "\r\n" + headers +
                          format("Content-Length: %zu\r\nConnection: close\r\n\r\n", body.size()) +
                          body,
                      in(3000ms));
  };
  // What a page on another site can send without a preflight.
  const int status =
      post("Origin: http://attacker.invalid\r\nContent-Type: text/plain;charset=UTF-8\r\n",
           R"({"status":500})");
  w.table.add(name, "POST /v1/fault, text/plain with an Origin", format("%d", status), "4xx",
              status >= 400 && status < 500);
  const int polled = gatewayPoll(w, c.at, in(3000ms));
  w.table.add(name, "gateway poll afterwards", format("%d", polled), "200 (switch unchanged)",
              polled == 200);
  const int tool = post("Content-Type: application/json\r\n", "{}");
  w.table.info(name, "the drill tools' own POST (JSON, no Origin)", format("%d", tool));
  aliveRow(w, name, c.child(), "control plane");
}

// ---- 12. A gateway id with a line break in it.

void deploymentNewline(World& w) {
  const std::string name = "deployment-newline";
  Deployment good = basic(w);
  Deployment bad = good;
  bad.otherGateways = {"gw\nx"};
  auto exitText = [](const std::optional<int>& status) {
    return status ? format("exit %d", *status) : std::string("still running after 5 s");
  };
  {
    ControlProgram c(w);
    c.launch(bad);
    const auto status = c.child().exitWithin(5s);
    w.table.add(name, "tarnwick-control started with it", exitText(status), "exit 1", status == 1);
  }
  {
    RelayProgram r(w);
    r.launch(bad);
    const auto status = r.child().exitWithin(5s);
    w.table.add(name, "tarnwick-relay started with it", exitText(status), "exit 1", status == 1);
  }
  {
    // The bad file also changes the lease: a control plane that took it serves 77 s.
    ControlProgram c(w);
    if (c.start(good)) {
      Deployment worse = bad;
      worse.lease = 77;
      c.rewrite(worse);
      sleepFor(3s);
      std::string body;
      const int status = gatewayPoll(w, c.at, in(3000ms), &body);
      const bool took = body.find("\"lease_seconds\":77") != std::string::npos;
      w.table.add(name, "tarnwick-control reloading it",
                  status != 200 ? format("poll answered %d", status)
                  : took        ? "taken (lease 77 served)"
                                : "refused (lease 30 kept)",
                  "refused", status == 200 && !took);
    } else {
      w.table.add(name, "control plane up", "no", "yes", false);
    }
  }
  {
    // The bad file also adds a listener: a relay that took it listens there.
    RelayProgram r(w);
    if (r.start(good)) {
      Deployment worse = bad;
      const Endpoint extra{"127.0.0.1", freePort()};
      worse.routes.push_back({2, "tcp", w.echo, extra});
      r.rewrite(worse);
      sleepFor(5s);
      const bool took = Client::tcp(kProbeFrom, extra, in(1000ms)) != nullptr;
      w.table.add(name, "tarnwick-relay reloading it",
                  took ? "taken (the new listener is up)" : "refused (no new listener)", "refused",
                  !took);
    } else {
      w.table.add(name, "relay up", "no", "yes", false);
    }
  }
}

// ---- The drill.

struct Scenario {
  const char* name;
  void (*run)(World&);
};
const Scenario kScenarios[] = {
    {"control-chunked", controlChunked},
    {"relay-udp-backlog", relayUdpBacklog},
    {"relay-descriptors", relayDescriptors},
    {"relay-preauth", relayPreauth},
    {"control-slots", controlSlots},
    {"relay-stream-share", relayStreamShare},
    {"relay-oneway", relayOneWay},
    {"relay-reload", relayReload},
    {"relay-keyupdate", relayKeyUpdate},
    {"relay-admin", relayAdmin},
    {"control-fault-origin", controlFaultOrigin},
    {"deployment-newline", deploymentNewline},
};

// The backstop: a scenario that overruns its time ends the drill, its programs with it.
class Watchdog {
 public:
  explicit Watchdog(World& w) : w_(w), thread_([this] { loop(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  void arm(const char* scenario, Clock::duration limit) {
    std::lock_guard lock(mu_);
    scenario_ = scenario;
    deadline_ = Clock::now() + limit;
  }

 private:
  void loop() {
    while (!stop_) {
      sleepFor(200ms);
      std::lock_guard lock(mu_);
      if (scenario_ && Clock::now() > deadline_) {
        w_.table.add(scenario_, "scenario finished", "overran", "in time", false);
        w_.table.print();
        std::fflush(stderr);
        killChildren();
        std::_Exit(1);
      }
    }
  }
  World& w_;
  std::mutex mu_;
  const char* scenario_ = nullptr;
  Clock::time_point deadline_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<std::string> drip(tcp::socket& sock) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  const std::string chunk(1024, 'd');
  for (int i = 0; i < kDripSeconds; ++i) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk), tw::tunnel::testing::kUse);
    if (ec) co_return "cut";
    pace.expires_after(1s);
    co_await pace.async_wait(tw::tunnel::testing::kUse);
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  co_return "done";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only, relay = TW_RELAY_BINARY, control = TW_CONTROL_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--relay" && i + 1 < argc) {
      relay = argv[++i];
    } else if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--short] [--only NAME] [--relay PATH] [--control PATH]\nscenarios:", argv[0]);
      for (const auto& s : kScenarios) std::fprintf(stderr, " %s", s.name);
      std::fprintf(stderr, "\n");
      return 2;
    }
  }
  for (const std::string& b : {relay, control})
    if (::access(b.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "program not found: %s\n", b.c_str());
      return 2;
    }
  if (!only.empty() && std::none_of(std::begin(kScenarios), std::end(kScenarios),
                                    [&](const Scenario& s) { return only == s.name; })) {
    std::fprintf(stderr, "unknown scenario: %s\n", only.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The attackers, the gateway's streams and the local targets take a few thousand
  // descriptors on the drill's side.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 8192)
    std::fprintf(stderr, "warning: the drill may open only %lu descriptors\n",
                 static_cast<unsigned long>(nofile.rlim_cur));

  Host host;
  tw::tunnel::testing::TcpTarget echoTarget(host.executor());
  tw::tunnel::testing::UdpEcho udpTarget(host.executor());
  tw::tunnel::testing::ScriptTarget dripTarget(host.executor(), drip);
  World w;
  w.quick = quick;
  w.relayBinary = relay;
  w.controlBinary = control;
  w.host = &host;
  w.echo = echoTarget.address();
  w.udpEcho = udpTarget.address();
  w.drip = dripTarget.address();

  const auto start = Clock::now();
  {
    Watchdog dog(w);
    for (const auto& s : kScenarios) {
      if (!only.empty() && only != s.name) continue;
      std::fprintf(stderr, "%s ...\n", s.name);
      dog.arm(s.name, quick ? 3min : 8min);
      try {
        s.run(w);
      } catch (const std::exception& e) {
        w.table.add(s.name, "drill error", e.what(), "none", false);
      }
    }
  }
  std::printf("companion drill (%s), %.0f s\n  relay:   %s\n  control: %s\n",
              quick ? "short" : "full", since(start), relay.c_str(), control.c_str());
  w.table.print();
  echoTarget.close();
  udpTarget.close();
  dripTarget.close();
  host.stop();
  return w.table.failed() ? 1 : 0;
}
