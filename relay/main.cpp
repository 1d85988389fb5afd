// tarnwick-relay: the reference relay program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/netaddr.hpp"
#include "control/deployment.hpp"
#include "relay/admin.hpp"
#include "relay/cli.hpp"
#include "relay/relay.hpp"
#include "server/descriptors.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tw::relay;

// Turns "host:port" into an endpoint without resolving names. A port from 0 to 65535 passes; "+80"
// is refused by its sign, even if the number itself parses. The sign test stands last in the chain
// so that front() is reached only once parse_int has returned a number.
std::optional<tcp::endpoint> endpointOf(const std::string& s) {
  auto hp = tw::net::split_host_port(s);
  if (!hp) return std::nullopt;
  auto ip = tw::net::parse_ip(hp->host);
  auto port = tw::net::parse_int(hp->port);
  if (!ip || !port || *port < 0 || *port > 65535 || hp->port.front() == '+' ||
      hp->port.front() == '-')
    return std::nullopt;
  return tcp::endpoint(*ip, static_cast<unsigned short>(*port));
}

// The file's identity for change detection: modification time and size.
std::optional<std::pair<std::int64_t, std::int64_t>> stamp(const std::string& path) {
  struct stat st {};
  // A missing file gives nullopt, which the reload loop takes as no reason to reload.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

// Used for reloads; on failure `error` holds the reason. Startup takes the same two steps by
// itself because it also needs the deployment for the relay's address.
std::optional<RelayConfig> load(const Options& o, std::string& error) {
  auto d = tw::control::loadDeployment(o.deployment, error);
  if (!d) return std::nullopt;
  return relayView(*d, o.node, error);
}

// Returns 1 so that main can report and leave in one statement; bad flags leave with 2 instead.
int fail(const std::string& message) {
  std::fprintf(stderr, "tarnwick-relay: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = parseFlags(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "tarnwick-relay: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Options o = *options;

  auto deployment = tw::control::loadDeployment(o.deployment, error);
  if (!deployment) return fail(error);
  auto config = relayView(*deployment, o.node, error);
  if (!config) return fail(error);
  // An explicit --listen wins over the address that the deployment gives for this node.
  auto listenAt = endpointOf(o.listen.empty() ? deployment->relay(o.node)->address : o.listen);
  if (!listenAt) return fail("listen address must be a literal IP and port (use --listen)");
  std::optional<tcp::endpoint> adminAt;
  if (!o.admin.empty() && !(adminAt = endpointOf(o.admin)))
    return fail("admin address must be a literal IP and port");

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                   ec);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->use_certificate_chain_file(o.cert, ec);
  if (ec) return fail("cannot load certificate " + o.cert);
  // The key is loaded after the certificate, so OpenSSL can compare the two and a key of another
  // certificate fails here.
  tls->use_private_key_file(o.key, asio::ssl::context::pem, ec);
  if (ec) return fail("cannot load private key " + o.key);

  // Every public client holds a descriptor: take all the system allows. The relay keeps part
  // of them for its tunnels, listeners and admin port.
  tw::server::raiseDescriptorLimit();

  // One io_context per thread: a tunnel and its clients stay on one of them.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  // Held by pointer because an io_context cannot be moved when the vector grows, and the executors
  // and guards below refer to it.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::any_io_executor> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < threads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(ios.back()->get_executor());
    // Without the guard, run() would return on a thread that has no tunnel or client yet.
    guards.push_back(asio::make_work_guard(*ios.back()));
  }
  asio::io_context& main = *ios.front();

  Relay relay(workers, tls);
  if (auto e = relay.listen(*listenAt))
    return fail("cannot listen on " + o.listen + ": " + e.message());
  const auto failures = relay.apply(*config);
  // At startup one mapping that cannot be bound ends the program, while on a reload it is only
  // logged and tried again.
  if (!failures.empty()) return fail(failures.front());
  std::optional<AdminServer> admin;
  if (adminAt) {
    admin.emplace(main.get_executor(), [&relay] { return relay.metrics(); });
    if (auto e = admin->listen(*adminAt))
      return fail("cannot listen on " + o.admin + ": " + e.message());
  }
  tw::log::line("relay " + o.node + " listening on " + listenAt->address().to_string() + ":" +
                std::to_string(relay.port()));

  // The reload loop and the signal handler share `stopping` and the timer. This strand runs them
  // one at a time, so a plain bool is enough.
  auto control = asio::make_strand(main);
  asio::steady_timer reloadTimer(control);
  asio::signal_set signals(control, SIGINT, SIGTERM);
  bool stopping = false;

  // Re-reads the deployment when the file changes; a bad file keeps the last good one.
  asio::co_spawn(
      control,
      [&]() -> asio::awaitable<void> {
        auto last = stamp(o.deployment);
        tw::TrimPolicy trim;
        while (!stopping) {
          reloadTimer.expires_after(std::chrono::seconds(2));
          // as_tuple returns the error instead of throwing, so a cancelled wait simply falls
          // through to the check of `stopping`.
          co_await reloadTimer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (stopping) break;
          // What a burst of clients left free goes back to the system.
          if (trim.observe(tw::residentBytes())) {
            tw::releaseFreeMemory();
            trim.trimmed(tw::residentBytes());
          }
          auto now = stamp(o.deployment);
          if (!now || now == last) continue;
          // Recorded before loading, so a bad file is reported once and not every two seconds. It
          // is read again when its time or size changes.
          last = now;
          std::string why;
          auto next = load(o, why);
          if (!next) {
            tw::log::line("relay deployment not reloaded: " + why);
            continue;
          }
          for (const std::string& e : relay.apply(*next)) tw::log::line("relay " + e);
          tw::log::line("relay deployment reloaded");
        }
      },
      asio::detached);

  signals.async_wait([&](boost::system::error_code e, int) {
    if (e) return;
    // Set before the cancel, or the woken loop would find it false and go round for another wait.
    stopping = true;
    reloadTimer.cancel();
    asio::co_spawn(
        control,
        [&]() -> asio::awaitable<void> {
          // The admin server goes first because its callback reads the relay's metrics.
          if (admin) co_await admin->close();
          co_await relay.close();
          tw::log::line("relay stopped");
          // Released last: without its guard an idle context's run() could return while close()
          // still had work to post to it, and that work would never run.
          guards.clear();
        },
        asio::detached);
  });

  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs context 0 itself; with a single thread the pool stays
  // empty.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ios, i] { ios[i]->run(); });
  main.run();
  // The contexts and the relay are locals of main, so no thread may still use them when it
  // returns.
  for (auto& t : pool) t.join();
  return 0;
}
