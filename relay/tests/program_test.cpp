// The relay program: its command line, its view of the deployment description, and the
// process itself (help, exit codes, metrics, reloading the file, orderly stop).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "gateway/tests/subprocess.hpp"
#include "relay/cli.hpp"
#include "testing/pki.hpp"

namespace tw::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using gateway::testing::Process;

TEST(RelayFlags, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The required flags in each spelling the parser has to take: the value as the next argument,
  // the value after an equals sign, and a single dash instead of two.
  const std::vector<std::string> base = {"--deployment", "d.json", "--node=relay-1", "-cert",
                                         "c.pem",        "--key",  "k.pem"};
  auto with = [&](std::vector<std::string> more) {
    auto a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Each refused line has one thing wrong, so the expected text can be exact. Help is accepted
  // although every required flag is absent.
  const Case cases[] = {
      {base, ""},
      {with({"--listen", "127.0.0.1:7443", "--admin=127.0.0.1:9100"}), ""},
      {{"--help"}, ""},
      {with({"--bogus", "1"}), "unknown flag: --bogus"},
      {with({"--listen"}), "flag needs a value: --listen"},
      {with({"--admin="}), "flag needs a value: --admin"},
      {with({"stray"}), "unexpected argument: stray"},
      {{"--node", "relay-1", "--cert", "c", "--key", "k"}, "missing required flag: --deployment"},
      {{"--deployment", "d", "--cert", "c", "--key", "k"}, "missing required flag: --node"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto o = parseFlags(c.args, error);
    // A result and an error text exclude each other: a refusal without a message fails here, and
    // so does a message beside a result.
    EXPECT_EQ(o.has_value(), c.error.empty()) << c.args.back();
    EXPECT_EQ(error, c.error) << c.args.back();
  }
  std::string error;
  // The table only shows that a line is accepted; this parse checks that each value lands in its
  // own field, with the optional flags in both spellings.
  auto o = parseFlags(with({"--listen=127.0.0.1:1", "--admin", "127.0.0.1:2"}), error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->deployment, "d.json");
  EXPECT_EQ(o->node, "relay-1");
  EXPECT_EQ(o->cert, "c.pem");
  EXPECT_EQ(o->key, "k.pem");
  EXPECT_EQ(o->listen, "127.0.0.1:1");
  EXPECT_EQ(o->admin, "127.0.0.1:2");
}

// Two relays and two gateways; relay-1 gets mapping 7 of gw-1 when `mappingPort` is given.
std::string deploymentText(int mappingPort) {
  std::string routes;
  // The comma belongs to this optional route. Mapping 8 always follows it, so the list stays valid
  // JSON with or without mapping 7.
  if (mappingPort) {
    routes = R"({"mapping_id": 7, "protocol": "tcp", "target_addr": "127.0.0.1:8080",
                 "listen": {"relay-1": "127.0.0.1:)" +
             std::to_string(mappingPort) + R"("}},)";
  }
  routes += R"({"mapping_id": 8, "protocol": "udp", "target_addr": "127.0.0.1:5353",
                "listen": {"relay-2": "127.0.0.1:18053"}})";
  // The two relays need different views: gw-1 is on both, gw-2 on relay-2 only. Tokens go in as
  // hashes, so the plain text has to come from the test when a match is checked.
  return R"({"relays": [
      {"node_id": "relay-1", "address": "127.0.0.1:7443", "server_name": "localhost"},
      {"node_id": "relay-2", "address": "127.0.0.1:7444", "server_name": "localhost"}],
    "gateways": [
      {"id": "gw-1", "token_sha256": ")" +
         control::tokenHash("tok-1") + R"(", "relays": ["relay-1", "relay-2"],
       "routes": [)" +
         routes + R"(]},
      {"id": "gw-2", "token_sha256": ")" +
         control::tokenHash("tok-2") + R"(", "relays": ["relay-2"], "routes": []}]})";
}

TEST(RelayView, TakesGatewaysAndListenersOfItsNode) {
  std::string error;
  auto d = control::parseDeployment(deploymentText(18080), error);
  ASSERT_TRUE(d) << error;

  auto one = relayView(*d, "relay-1", error);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->gateways.size(), 1u);
  EXPECT_EQ(one->gateways[0].id, "gw-1");
  EXPECT_TRUE(tokenMatches(one->gateways[0], "tok-1"));
  EXPECT_FALSE(tokenMatches(one->gateways[0], "tok-2"));
  ASSERT_EQ(one->mappings.size(), 1u);
  EXPECT_EQ(one->mappings[0].id, 7);
  EXPECT_EQ(one->mappings[0].protocol, "tcp");
  EXPECT_EQ(one->mappings[0].gateway, "gw-1");
  EXPECT_EQ(one->mappings[0].listen, "127.0.0.1:18080");

  auto two = relayView(*d, "relay-2", error);
  ASSERT_TRUE(two);
  // gw-2 has no routes but still counts: a gateway is in the view because it names the relay, not
  // because it has a listener there.
  EXPECT_EQ(two->gateways.size(), 2u);
  ASSERT_EQ(two->mappings.size(), 1u);
  EXPECT_EQ(two->mappings[0].id, 8);
  EXPECT_EQ(two->mappings[0].listen, "127.0.0.1:18053");

  // The text is part of the contract: ExitCodes expects the same words on the program's stderr
  // when it is started with an unknown node.
  EXPECT_FALSE(relayView(*d, "relay-3", error));
  EXPECT_EQ(error, "relay node not in the deployment: relay-3");
}

int freePort() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes when the function returns, which leaves the
  // port for the relay to bind.
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Connects to 127.0.0.1:port, sends `request` and reads until the end; empty when no
// connection could be made.
std::string exchange(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  asio::write(s, asio::buffer(request), ec);
  std::string got;
  char buf[4096];
  for (;;) {
    // The end of the connection arrives as an error too, so what was read is kept before ec is
    // looked at. Nothing but the server's close or a failure ends the loop, so the admin port has
    // to close after its answer.
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last try after the limit, so that a condition that became true during the final sleep
    // still counts. The limit is only looked at between calls: a predicate that blocks prolongs
    // the wait.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Members are initialized in the order they are declared: leaf needs pki, and the two paths need
// dir and leaf. Moving one above what it uses would read a member that is not built yet.
struct Files {
  tw::testing::TempDir dir;
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({"localhost", "127.0.0.1"});
  std::string cert = dir.write("relay.pem", leaf.cert_pem).string();
  std::string key = dir.write("relay.key", leaf.key_pem).string();
};

TEST(RelayProgram, ExitCodes) {
  Files f;
  const std::string good = f.dir.write("good.json", deploymentText(0)).string();
  const std::string bad = f.dir.write("bad.json", R"({"relays": [], "token": "x"})").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  };
  // Status 2 stands for a command line that was refused, 1 for one that parsed but whose files or
  // node could not be used. Every case with status 1 spoils a single argument and keeps the others
  // good, so the failure can only come from that one.
  const Case cases[] = {
      {"help", {"--help"}, 0, ""},
      {"unknown flag", {"--nope"}, 2, "tarnwick-relay: unknown flag: --nope\n"},
      {"missing flag", {"--node", "relay-1"}, 2, "missing required flag: --deployment"},
      {"bad file",
       {"--deployment", bad, "--node", "relay-1", "--cert", f.cert, "--key", f.key},
       1,
       "tarnwick-relay: "},
      {"missing file",
       {"--deployment", good + ".gone", "--node", "relay-1", "--cert", f.cert, "--key", f.key},
       1,
       "tarnwick-relay: "},
      {"unknown node",
       {"--deployment", good, "--node", "relay-9", "--cert", f.cert, "--key", f.key},
       1,
       "relay node not in the deployment: relay-9"},
      {"missing key",
       {"--deployment", good, "--node", "relay-1", "--cert", f.cert, "--key", f.key + ".gone"},
       1,
       "cannot load private key"},
  };
  for (const Case& c : cases) {
    auto r = gateway::testing::run(TW_RELAY_BINARY, c.args, {});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.stderr_text;
    // An empty stderrHas is found at position 0 of any text, so the help case checks only its
    // status.
    EXPECT_NE(r.stderr_text.find(c.stderrHas), std::string::npos)
        << c.name << ": " << r.stderr_text;
    // One line of error, no more (the usage follows only for flag errors).
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << c.name;
    }
  }
}

// The program serves metrics, picks up a changed deployment file and stops in order.
TEST(RelayProgram, ServesMetricsReloadsAndStops) {
  Files f;
  const std::string path = f.dir.write("deployment.json", deploymentText(0)).string();
  // The mapping's port is chosen now but enters the file only with the rewrite below; the program
  // starts without mapping 7.
  const int admin = freePort(), tunnels = freePort(), mapping = freePort();
  Process p(
      TW_RELAY_BINARY,
      {"--deployment", path, "--node", "relay-1", "--cert", f.cert, "--key", f.key, "--listen",
       "127.0.0.1:" + std::to_string(tunnels), "--admin", "127.0.0.1:" + std::to_string(admin)},
      {});
  std::string metrics;
  // Until the admin port is bound, exchange returns an empty string, so this waits for the start
  // as well as for the first answer.
  ASSERT_TRUE(eventually([&] {
    metrics = exchange(admin, "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    return !metrics.empty();
  })) << p.stderr_so_far();
  // gw-1 is listed with 0 before any tunnel has connected, while gw-2 must not appear at all,
  // since it belongs to relay-2 only.
  EXPECT_NE(metrics.find("tarnwick_relay_tunnels_online{gateway=\"gw-1\"} 0"), std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("gw-2"), std::string::npos);

  // A new mapping for this relay starts listening without a restart.
  f.dir.write("deployment.json", deploymentText(mapping));
  // Mapping 7 was not in the first file, so its label can only come from the reloaded one.
  EXPECT_TRUE(eventually([&] {
    return exchange(admin, "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n").find("mapping=\"7\"") !=
           std::string::npos;
  })) << p.stderr_so_far();
  // Only the connect is checked, not the connection's later life: with no tunnel online the relay
  // accepts the client and then resets it.
  EXPECT_TRUE(eventually([&] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(mapping)}, ec);
    return !ec;
  }));
  // A broken file keeps the last good one.
  f.dir.write("deployment.json", "{");
  EXPECT_TRUE(eventually([&] {
    return p.stderr_so_far().find("relay deployment not reloaded: ") != std::string::npos;
  }));

  // SIGTERM has to end in status 0 and the closing message; a process killed by the signal would
  // print no such line.
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("relay relay-1 listening on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.stderr_text.find("relay stopped"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("tok-1"), std::string::npos);
}

// Every public client holds a descriptor: the program starts by raising its soft limit to the
// hard one.
TEST(RelayProgram, RaisesItsDescriptorLimit) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // With a hard limit below 256 the setrlimit below would fail, and at exactly 256 the soft limit
  // would already equal it, leaving nothing to raise.
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  Files f;
  const std::string path = f.dir.write("deployment.json", deploymentText(0)).string();
  const int admin = freePort(), tunnels = freePort();
  // The program inherits a low soft limit.
  rlimit low = was;
  // Only the soft limit goes down. An unprivileged process could not raise its hard limit again,
  // and the program needs that room above 256.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Process p(
      TW_RELAY_BINARY,
      {"--deployment", path, "--node", "relay-1", "--cert", f.cert, "--key", f.key, "--listen",
       "127.0.0.1:" + std::to_string(tunnels), "--admin", "127.0.0.1:" + std::to_string(admin)},
      {});
  // The child got its own copy of the limits when it started, so restoring the test's does not
  // reach it and later tests run with the usual ones.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  // An answer on the admin port shows that startup is over; reading the limits earlier could catch
  // the inherited 256 before the program raises it.
  ASSERT_TRUE(eventually([&] {
    return !exchange(admin, "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n").empty();
  })) << p.stderr_so_far();

  // "Max open files  <soft>  <hard>  files"
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) break;
  // The label contains spaces itself, so it is cut off before the rest is split: from "Max open
  // files 4096 4096 files" soft and hard both become "4096".
  std::istringstream(line.substr(std::string("Max open files").size())) >> soft >> hard;
  // The hard limit differs between machines, so the two columns are compared with each other
  // instead of with a fixed number.
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 0);
}

}  // namespace
}  // namespace tw::relay
