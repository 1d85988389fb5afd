/*
 * Keeps the public listeners and the gateways' tunnels in step with the configuration, and ends
 * them in order. apply() compares the new configuration with what runs, under mu_, and binds what
 * it can; retryLoop() goes on trying the rest, and stopListener() wakes it when a port comes free.
 * Sockets are closed on their own strands, so that work is posted there and not done by the
 * caller. Coroutines start through spawn(), whose count lets close() wait for the last of them.
 */
#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "base/io_pool.hpp"
#include "base/log.hpp"
#include "base/netaddr.hpp"
#include "relay/internal.hpp"

namespace tw::relay {

using boost::system::error_code;

namespace {

// A listener's identity: if one of these parts changes, apply() stops the old listener and makes
// another. The newlines keep the parts distinct, so gateway "a1" with id 2 does not collide with
// gateway "a" and id 12.
std::string listenerKey(const Mapping& m) {
  return m.gateway + '\n' + std::to_string(m.id) + '\n' + m.protocol + '\n' + m.listen;
}

// Port 0 is accepted and leaves the choice to the system; bindListener() then records the port it
// got.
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

}  // namespace

std::set<std::int64_t> mappingsOf(const RelayConfig& config, const std::string& gateway) {
  std::set<std::int64_t> ids;
  for (const Mapping& m : config.mappings)
    if (m.gateway == gateway) ids.insert(m.id);
  return ids;
}

Relay::Relay(std::vector<asio::any_io_executor> workers, std::shared_ptr<asio::ssl::context> tls,
             Settings settings)
    : workers_(std::move(workers)),
      tls_(std::move(tls)),
      settings_(std::move(settings)),
      pumpLimits_([this] {
        // Only the two pump times come from the relay's settings; the other limits keep their
        // defaults.
        tunnel::Settings s;
        s.pumpReadIdle = settings_.pumpReadIdle;
        s.pumpWriteTimeout = settings_.pumpWriteTimeout;
        return s;
      }()),
      descriptors_(
          settings_.descriptorLimit > 0
              ? server::DescriptorBudget(settings_.descriptorLimit, settings_.descriptorReserve)
              : server::DescriptorBudget::forProcess()),
      acceptor_ex_(make_io_strand(workers_.at(0))),
      config_(std::make_shared<const RelayConfig>()),
      retry_timer_(std::make_unique<asio::steady_timer>(acceptor_ex_)),
      admission_(settings_.admission),
      tasks_ended_(acceptor_ex_) {}

Relay::~Relay() = default;

// Deals the workers out in turn: with three of them the calls get 0, 1, 2, 0. The constructor's
// at(0) has already thrown if the list was empty.
asio::any_io_executor Relay::pick() {
  const std::size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return make_io_strand(workers_[i]);
}

void Relay::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // Counted before the start, since the task may run and end within co_spawn. The completion
  // handler drops the exception, so a task that throws still counts as ended. It uses `this`, so
  // the relay must outlive its tasks.
  tasks_.fetch_add(1);
  asio::co_spawn(ex, std::move(task), [this](std::exception_ptr) { taskEnded(); });
}

void Relay::taskEnded() {
  // fetch_sub returns the value before, so 1 means this was the last task. The count may also
  // reach zero in normal running, which signals nothing until closed_ is set.
  if (tasks_.fetch_sub(1) == 1 && closed_.load()) tasks_ended_.set();
}

void Relay::stopListener(const std::shared_ptr<Listener>& l) {
  // The lambda takes its values as parameters, which live in the coroutine's frame; captures would
  // be gone with the temporary lambda at the first suspension.
  spawn(l->ex, [](Relay& relay, std::shared_ptr<Listener> l) -> asio::awaitable<void> {
    l->stopped = true;
    error_code ignored;
    if (l->acceptor) l->acceptor->close(ignored);
    if (l->socket) l->socket->close(ignored);
    // Its port is free now: a listener that waits for it need not wait for the next retry.
    relay.spawn(relay.acceptor_ex_, [](Relay& relay) -> asio::awaitable<void> {
      // The flag makes the next wait zero long and the cancel ends one already under way. Both
      // happen on the strand that retryLoop() runs on.
      relay.retry_now_ = true;
      relay.retry_timer_->cancel();
      co_return;
    }(relay));
    co_return;
  }(*this, l));
}

// Call with mu_ held, as it writes `bound` and `port`. The socket is built in a local and moved
// into the listener only when each step has succeeded, so a failed attempt leaves nothing behind
// and can be repeated.
bool Relay::bindListener(const std::shared_ptr<Listener>& l) {
  error_code ec;
  if (l->mapping.protocol == "tcp") {
    const tcp::endpoint ep(l->address, l->wanted);
    tcp::acceptor a(l->ex);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    // Asked of the socket because `wanted` may be 0.
    if (!ec) l->port = a.local_endpoint(ec).port();
    if (ec) return false;
    l->acceptor.emplace(std::move(a));
  } else {
    const udp::endpoint ep(l->address, l->wanted);
    udp::socket u(l->ex);
    u.open(ep.protocol(), ec);
    if (!ec) u.bind(ep, ec);
    if (!ec) l->port = u.local_endpoint(ec).port();
    if (ec) return false;
    l->socket.emplace(std::move(u));
  }
  l->bound = true;
  // Started under the lock, so that a close() cannot finish before the task counts.
  spawn(l->ex, l->acceptor ? acceptClients(l) : receiveDatagrams(l));
  return true;
}

// Call with mu_ held. `retrying_` is set before the spawn and keeps a second loop from starting
// beside the first.
void Relay::retryListeners() {
  if (retrying_ || closing_) return;
  retrying_ = true;
  spawn(acceptor_ex_, retryLoop());
}

asio::awaitable<void> Relay::retryLoop() {
  for (;;) {
    // Waits also when a port came free meanwhile: spawn() may run this at once, on the
    // thread of a caller that holds mu_.
    retry_timer_->expires_after(retry_now_ ? Clock::duration::zero() : settings_.listenRetry);
    co_await retry_timer_->async_wait(kUse);
    // Cleared after the wait: the pass that follows serves the request.
    retry_now_ = false;
    // Released at the end of each pass, before the next co_await, so the lock is not held across a
    // suspension.
    std::lock_guard lock(mu_);
    bool waiting = false;
    for (const auto& [key, l] : listeners_) {
      if (l->bound || closing_) continue;
      if (!bindListener(l)) {
        waiting = true;
      } else if (l->reported) {
        log::line("relay mapping " + std::to_string(l->mapping.id) + " of gateway " +
                  l->mapping.gateway + ": listening on " + l->mapping.listen);
      }
    }
    if (!waiting || closing_) {
      // Cleared under the same lock that found nothing waiting, so an apply() that comes next
      // starts a new loop.
      retrying_ = false;
      break;
    }
  }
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
      // A tunnel survives a reload only if its gateway is still configured with the same token
      // hash.
      if (!now || !before || now->token_sha256 != before->token_sha256) revoked.push_back(t);
    }
    std::map<std::string, const Mapping*> wanted;
    // The pointers lead into `next`, which outlives the map. Of two mappings with the same key the
    // first is kept.
    for (const Mapping& m : next->mappings) wanted.emplace(listenerKey(m), &m);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (wanted.count(it->first)) {
        ++it;
      } else {
        stopped.push_back(it->second);
        it = listeners_.erase(it);
      }
    }
    // A port that a stopping listener holds is not free until its strand has closed it.
    auto heldByStopped = [&](const Listener& l) {
      // Happens when a port passes to another mapping, say from id 3 to id 4 on the same address.
      // Such a listener waits without an error being reported.
      return l.wanted != 0 && std::any_of(stopped.begin(), stopped.end(), [&](const auto& old) {
               return old->bound && old->mapping.protocol == l.mapping.protocol &&
                      old->address == l.address && old->port == l.wanted;
             });
    };
    bool waiting = false;
    for (const auto& [key, m] : wanted) {
      const std::string what = "mapping " + std::to_string(m->id) + " of gateway " + m->gateway +
                               ": cannot listen on " + m->listen;
      std::shared_ptr<Listener> l;
      if (auto it = listeners_.find(key); it != listeners_.end()) {
        l = it->second;
        if (l->bound) continue;
      } else {
        auto at = parseListen(m->listen);
        if (!at || (m->protocol != "tcp" && m->protocol != "udp")) {
          // Not stored, so not retried: waiting would not make a malformed address or unknown
          // protocol usable.
          errors.push_back(what);
          continue;
        }
        l = std::make_shared<Listener>();
        l->mapping = *m;
        l->ex = pick();
        l->address = at->first;
        l->wanted = at->second;
        // Stored before the bind, so that retryLoop() finds it if the bind fails.
        listeners_.emplace(key, l);
        // Bound once the listener it replaces has let the port go.
        if (heldByStopped(*l)) {
          waiting = true;
          continue;
        }
      }
      if (!bindListener(l)) {
        errors.push_back(what);
        l->reported = true;
        waiting = true;
      }
    }
    if (waiting) retryListeners();
    // Replaced only now, since the token check above needed the old configuration.
    config_ = next;
    for (const auto& [id, t] : tunnels_) t->shares->setMappings(mappingsOf(*next, id));
  }
  // Done after mu_ is released, as these calls may run other code at once.
  for (auto& t : revoked) t->session->shutdown();
  for (auto& l : stopped) stopListener(l);
  return errors;
}

std::optional<std::uint16_t> Relay::mappingPort(const std::string& gateway,
                                                std::int64_t mapping) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, l] : listeners_)
    if (l->bound && l->mapping.gateway == gateway && l->mapping.id == mapping) return l->port;
  return std::nullopt;
}

bool Relay::online(const std::string& gateway) const {
  return tunnelFor(gateway) != nullptr;
}

// May be called more than once: the first call starts the shutdown, and later ones just wait for
// the same end.
asio::awaitable<void> Relay::close() {
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(closing_, true);
    tunnels = tunnels_;
    // Empties the relay's map, so the retry loop finds nothing left to bind.
    listeners.swap(listeners_);
  }
  if (first) {
    // Set before the closing tasks start, so that whichever task ends last gives the signal.
    closed_ = true;
    if (acceptor_) {
      spawn(acceptor_ex_, [](tcp::acceptor& a) -> asio::awaitable<void> {
        error_code ignored;
        a.close(ignored);
        co_return;
      }(*acceptor_));
    }
    // Ends a wait that could otherwise hold up the close for a whole retry interval.
    spawn(acceptor_ex_, [](asio::steady_timer& retry) -> asio::awaitable<void> {
      retry.cancel();
      co_return;
    }(*retry_timer_));
    for (auto& [key, l] : listeners) stopListener(l);
    for (auto& [id, t] : tunnels) t->session->shutdown();
    if (tasks_.load() == 0) tasks_ended_.set();
  }
  co_await tasks_ended_.wait();
}

}  // namespace tw::relay
