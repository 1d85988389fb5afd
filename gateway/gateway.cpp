#include "gateway/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/netaddr.hpp"
#include "base/task.hpp"
#include "gateway/config_file.hpp"
#include "gateway/control.hpp"
#include "gateway/http_client.hpp"
#include "gateway/url.hpp"

namespace tw::gateway {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

[[noreturn]] void fatal(errc e) {
  log::line(make_error_code(e).message());
  std::_Exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Waits until `t` or the cancellation of `ctx`; false when cancelled.
asio::awaitable<bool> sleep_until(CancelScope& ctx, TimePoint t) {
  if (ctx.cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
  co_return !ctx.cancelled();
}

asio::awaitable<void> leaseCheck(CancelScope& ctx, Agent& agent,
                                 std::chrono::nanoseconds interval) {
  auto next = Clock::now() + interval;
  while (co_await sleep_until(ctx, next)) {
    co_await agent.Expire();
    next += interval;
    while (next <= Clock::now()) next += interval;  // a late tick is not made up for
  }
}

asio::awaitable<void> controlLoop(CancelScope& ctx, const GatewaySettings& settings, Agent& agent,
                                  HttpClient& client, const std::string& control,
                                  const std::string& credential) {
  const std::string configURL = control + "/v1/gateway/config";
  const std::string heartbeatURL = control + "/v1/gateway/heartbeat";

  // The tick grid starts now; a cycle that overruns is followed at once by the next (one
  // held tick), and later ticks fall back onto the grid.
  auto next = Clock::now() + settings.poll_interval;
  TrimPolicy trim;
  for (;;) {
    Snapshot snap;
    error_code err =
        co_await controlJSON(ctx, client, "GET", configURL, credential, nullptr, &snap);
    if (!err) err = co_await agent.Apply(snap);
    if (err == ErrUnauthorized) {
      agent.ForceLapse();
      co_await agent.Expire();
    }
    Heartbeat hb = agent.Runtime();
    // What a burst of streams or relays left free goes back to the system within a cycle of
    // its end.
    if (trim.observe(residentBytes(), freeHeldBytes())) {
      releaseFreeMemory();
      trim.trimmed(residentBytes(), freeHeldBytes());
    }
    (void)co_await controlJSON(ctx, client, "POST", heartbeatURL, credential, &hb, nullptr);
    if (err) log::line("gateway control synchronization unavailable");

    if (!co_await sleep_until(ctx, next)) break;
    next += settings.poll_interval;
    while (next <= Clock::now()) next += settings.poll_interval;
  }
}

}  // namespace

asio::awaitable<void> runGateway(CancelScope& ctx, const GatewaySettings& settings) {
  // Start-up checks, in this order; each failure ends the process.
  std::string control = gatewayEnv("TW_CONTROL_URL", "CONTROLLER_URL");
  while (!control.empty() && control.back() == '/') control.pop_back();
  const std::string id = gatewayEnv("TW_GATEWAY_ID", "GATEWAY_ID");
  const std::string token = gatewayEnv("TW_GATEWAY_TOKEN", "GATEWAY_TOKEN");

  auto parsed = parse_url(control);
  const bool insecure = env("TW_ALLOW_INSECURE_CONTROL") == "1";
  if (!parsed || parsed->authority.empty() || parsed->has_userinfo || !parsed->query.empty() ||
      !parsed->fragment.empty() ||
      !(parsed->scheme == "https" || (parsed->scheme == "http" && insecure)))
    fatal(errc::control_url_required);
  if (parsed->scheme == "http") {
    auto ip = net::parse_ip(parsed->host);
    if (!ip || !net::is_loopback(*ip)) fatal(errc::insecure_control_loopback_only);
  }
  if (id.empty() || token.empty()) fatal(errc::credentials_required);

  TlsSettings tlsConfig;
  if (std::string caFile = env("TW_TUNNEL_CA_FILE"); !caFile.empty()) {
    std::string text;
    switch (readGuardedFile(caFile, text)) {
      case FileRead::ok:
        break;
      case FileRead::unavailable:
      case FileRead::unreadable:
        fatal(errc::tunnel_ca_unavailable);
      case FileRead::world_writable:
        fatal(errc::tunnel_ca_writable);
    }
    // An empty file was read all the same: it holds no certificate.
    tlsConfig.extra_roots_der = certificates_from_pem(text);
    if (tlsConfig.extra_roots_der.empty()) fatal(errc::invalid_tunnel_ca);
  }

  auto ex = co_await asio::this_coro::executor;
  // An exception from any task of the routine cancels `ctx`: the routine then stops in order
  // and ends with that exception instead of leaving tasks behind that use its frame.
  TaskFailure failure(ctx);
  Agent agent(ex, id, token, tlsConfig, settings.dial, settings.supervisor, &failure,
              settings.tunnel_executors);
  HttpClient client(ex, make_client_context(tlsConfig));

  DoneSignal leaseDone(ex);
  asio::co_spawn(ex, leaseCheck(ctx, agent, settings.lease_check_interval),
                 taskEnd(&failure, [&leaseDone] { leaseDone.raise(); }));

  const std::string credential = id + ":" + token;
  try {
    co_await controlLoop(ctx, settings, agent, client, control, credential);
  } catch (...) {
    failure.record(std::current_exception());
  }

  client.close_idle_connections();
  co_await agent.Close();
  // The lease check ends by itself on the cancellation; the agent it uses lives in this
  // frame, so wait for it before leaving.
  co_await leaseDone.wait();
  failure.rethrow();
}

}  // namespace tw::gateway
