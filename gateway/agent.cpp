#include "gateway/agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/errors.hpp"
#include "base/netaddr.hpp"

namespace tw::gateway {

using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t kMinLeaseSeconds = 1;
constexpr std::int64_t kMaxLeaseSeconds = 120;
constexpr std::size_t kMaxNodeIdBytes = 128;

bool valid_relay_endpoint(const RelayConfig& relay) {
  if (relay.NodeID.empty() || relay.NodeID.size() > kMaxNodeIdBytes || relay.ServerName.empty())
    return false;
  auto hp = net::split_host_port(relay.Address);
  if (!hp || hp->host.empty()) return false;
  auto port = net::parse_int(hp->port);
  return port && *port >= 1 && *port <= 65535;
}

}  // namespace

error_code validTarget(const RouteConfig& route, Target& out) {
  if (route.MappingID <= 0 || (route.Protocol != "tcp" && route.Protocol != "udp"))
    return errc::invalid_gateway_route;
  auto hp = net::split_host_port(route.TargetAddr);
  if (!hp) return errc::invalid_local_address;
  auto ip = net::parse_ip(hp->host);
  auto port = net::parse_int(hp->port);
  if (!ip || !net::is_local_target(*ip) || !port || *port < 1 || *port > 65535)
    return errc::local_target_policy;
  std::string host = net::canonical_ip(*ip);
  out.Protocol = route.Protocol;
  out.Address = host.find(':') != std::string::npos ? "[" + host + "]:" : host + ":";
  out.Address.append(hp->port);
  return {};
}

bool targetsEqual(const Targets& a, const Targets& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, t] : a) {
    auto it = b.find(id);
    if (it == b.end()) return false;  // an empty Target never equals a valid entry
    if (it->second.Protocol != t.Protocol || it->second.Address != t.Address) return false;
  }
  return true;
}

Agent::Agent(asio::any_io_executor ex, std::string id, std::string token, TlsSettings tlsConfig,
             Dialer dial, SupervisorSettings settings, TaskFailure* failure,
             std::vector<asio::any_io_executor> tunnelExecutors)
    : ex_(std::move(ex)),
      id_(std::move(id)),
      token_(std::move(token)),
      tlsConfig_(std::move(tlsConfig)),
      dial_(std::move(dial)),
      settings_(settings),
      failure_(failure),
      tunnelExecutors_(std::move(tunnelExecutors)) {}

Agent::~Agent() {
  // Supervisors refer to the agent; the owner closes it before letting go.
  std::lock_guard lock(mu_);
  for (auto& [node, record] : relays_) record->cancel.cancel();
}

asio::awaitable<error_code> Agent::Apply(const Snapshot& snap) {
  // Validation first: nothing changes unless the whole snapshot is valid.
  if (snap.GatewayID != id_ || snap.LeaseSeconds < kMinLeaseSeconds ||
      snap.LeaseSeconds > kMaxLeaseSeconds)
    co_return errc::invalid_gateway_snapshot;

  Targets targets;
  for (const auto& route : snap.Routes) {
    Target t;
    if (auto ec = validTarget(route, t)) co_return ec;
    if (!targets.emplace(route.MappingID, std::move(t)).second)
      co_return errc::duplicate_gateway_route;
  }

  std::map<std::string, RecordPtr> desired;
  for (const auto& relay : snap.Relays) {
    if (!valid_relay_endpoint(relay)) co_return errc::invalid_relay_endpoint;
    if (desired.count(relay.NodeID)) co_return errc::duplicate_relay_node;
    Targets assigned;
    for (auto id : relay.MappingIDs) {
      auto it = targets.find(id);
      if (it == targets.end()) co_return errc::relay_route_not_assigned;
      assigned.emplace(id, it->second);
    }
    if (assigned.empty()) continue;
    auto record = std::make_shared<relayRuntime>(ex_);
    record->config = relay;
    record->targets = std::move(assigned);
    desired.emplace(relay.NodeID, std::move(record));
  }

  std::vector<RecordPtr> stopped, started;
  error_code failed;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return errc::gateway_closed;

    for (auto it = relays_.begin(); it != relays_.end();) {
      auto want = desired.find(it->first);
      const auto& have = it->second->config;
      if (want == desired.end() || want->second->config.Address != have.Address ||
          want->second->config.ServerName != have.ServerName) {
        it->second->cancel.cancel();
        stopped.push_back(std::move(it->second));
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }

    for (auto& [node, want] : desired) {
      auto it = relays_.find(node);
      if (it == relays_.end()) {
        relays_.emplace(node, want);
        started.push_back(want);
        continue;
      }
      auto& record = *it->second;
      record.config = want->config;
      if (!targetsEqual(record.targets, want->targets)) {
        record.targets = want->targets;
        if (record.peer && record.peer->UpdateTargets(record.targets)) {
          failed = errc::gateway_route_update_failed;
          break;
        }
      }
    }

    if (!failed) leaseDeadline_ = Clock::now() + std::chrono::seconds(snap.LeaseSeconds);
  }

  // Supervisors start once the lock is released: starting may run their first steps at once.
  for (auto& record : started) start(std::move(record));
  // After a failed push, stopped relays are left to end on their own and are not retired.
  if (failed) co_return failed;
  co_await retire(std::move(stopped));
  co_return error_code{};
}

asio::awaitable<void> Agent::Expire() {
  std::vector<RecordPtr> stopped;
  {
    std::lock_guard lock(mu_);
    if (leaseDeadline_ == TimePoint{} || Clock::now() < leaseDeadline_) co_return;
    for (auto& [node, record] : relays_) {
      record->cancel.cancel();
      stopped.push_back(std::move(record));
    }
    relays_.clear();
  }
  co_await retire(std::move(stopped));
}

asio::awaitable<void> Agent::Close() {
  std::vector<RecordPtr> stopped;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    closed_ = true;
    for (auto& [node, record] : relays_) {
      record->cancel.cancel();
      stopped.push_back(std::move(record));
    }
    relays_.clear();
  }
  // Counters of relays stopped at close are not retired: nothing reports them any more.
  for (auto& record : stopped) co_await record->done.wait();
}

void Agent::ForceLapse() {
  std::lock_guard lock(mu_);
  leaseDeadline_ = Clock::now();
}

Heartbeat Agent::Runtime() {
  std::lock_guard lock(mu_);
  Heartbeat h;
  std::int64_t in = retiredIn_, out = retiredOut_, streams = 0;
  for (const auto& [node, record] : relays_) {
    in += record->bytesIn;
    out += record->bytesOut;
    if (record->peer && record->peer->Online()) {
      h.tunnel_node_ids.push_back(node);
      streams += record->peer->ActiveStreams();
      in += record->peer->BytesIn();
      out += record->peer->BytesOut();
    }
  }
  h.active_streams = streams;
  h.bytes_in = in;
  h.bytes_out = out;
  h.tunnel_online = !h.tunnel_node_ids.empty();
  h.status = h.tunnel_online ? "online" : "provisioning";
  return h;
}

asio::awaitable<void> Agent::retire(std::vector<RecordPtr> stopped) {
  for (auto& record : stopped) {
    co_await record->done.wait();
    std::lock_guard lock(mu_);
    retiredIn_ += record->bytesIn;
    retiredOut_ += record->bytesOut;
  }
}

void Agent::start(RecordPtr record) {  // without mu_
  // Each relay gets a strand of its own on the next tunnel thread, which its tunnel then lives
  // on: its data path never leaves that thread. Raising done is the supervisor's very last
  // act, on every way out, once its frame (which refers to the agent) is gone.
  auto task = maintain(record);
  asio::co_spawn(make_io_strand(tunnelExecutors_.next(ex_)), std::move(task),
                 taskEnd(failure_, [record = std::move(record)] { record->done.raise(); }));
}

std::chrono::nanoseconds Agent::backoff(const SupervisorSettings& s, std::int64_t failures,
                                        double u) {
  std::int64_t exponent = std::min<std::int64_t>(failures + 1, s.max_exponent);
  auto base = s.backoff_unit * (std::int64_t{1} << exponent);
  base = std::min(base, s.backoff_cap);  // the cap comes before the jitter
  // base * (0.75 + 0.5u), truncated to whole nanoseconds; summed in two parts so that
  // rounding can never reach the upper bound.
  const std::int64_t ns = base.count();
  return std::chrono::nanoseconds(ns / 4 * 3 +
                                  static_cast<std::int64_t>(static_cast<double>(ns / 2) * u));
}

asio::awaitable<void> Agent::maintain(RecordPtr record) {
  auto ex = co_await asio::this_coro::executor;
  std::int64_t failures = 0;
  for (;;) {
    if (record->cancel.cancelled()) co_return;
    if (!dial_) {
      co_await record->cancel.wait();
      co_return;
    }

    DialRequest req{&record->cancel, {}, {}, &tlsConfig_, id_, token_, {}, failure_};
    {
      std::lock_guard lock(mu_);
      req.targets = record->targets;
      req.address = record->config.Address;
      req.serverName = record->config.ServerName;
    }
    const auto started = Clock::now();
    auto [ec, peer] = co_await dial_(std::move(req));

    if (!ec && peer) {
      bool attached = false;
      // Whatever escapes while the tunnel is held, the tunnel is closed before it goes on:
      // a tunnel left running could report to a routine that has already returned.
      std::exception_ptr failed;
      try {
        {
          std::lock_guard lock(mu_);
          if (!closed_ && !record->cancel.cancelled()) {
            record->peer = peer;
            record->online = true;
            (void)peer->UpdateTargets(record->targets);
            attached = true;
          }
        }
        if (attached) co_await (peer->WaitDone() || record->cancel.wait());
      } catch (...) {
        failed = std::current_exception();
      }
      co_await peer->Close();
      if (attached) {
        std::lock_guard lock(mu_);
        record->bytesIn += peer->BytesIn();
        record->bytesOut += peer->BytesOut();
        record->peer.reset();
        record->online = false;
      }
      if (failed) std::rethrow_exception(failed);
      if (!attached) co_return;
      if (Clock::now() - started > settings_.reset_after) failures = 0;
    }

    double u;
    {
      std::lock_guard lock(mu_);
      u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    }
    asio::steady_timer timer(ex, backoff(settings_, failures, u));
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || record->cancel.wait());
    if (record->cancel.cancelled()) co_return;
    ++failures;
  }
}

}  // namespace tw::gateway
