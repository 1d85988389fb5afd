// The relay: it accepts gateway tunnels over TLS, authenticates their hello, runs the
// multiplexer in the client role on each, and exposes every configured mapping on a public
// listener whose clients it carries through the gateway's tunnel.
//
// Threading: each tunnel, with its session, streams and clients' sockets, lives on one strand
// of one worker executor, so its data path stays on one thread; the tunnel acceptor and each
// listener have strands of their own. The relay's tables sit behind one mutex that is never
// held across an await; a task spawned under it may start at once on the calling thread, so
// none takes the mutex before its first wait. Every public call may come from any thread.
//
// Strangers are bounded before they cost much: connections to the tunnel listener come in
// shares per source address until they authenticate, public TCP clients draw from a budget of
// descriptors that leaves a reserve for the rest, each mapping is kept a few of its tunnel's
// streams, and UDP datagrams waiting for a tunnel are bounded in bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "relay/config.hpp"
#include "relay/settings.hpp"
#include "relay/stream_shares.hpp"
#include "server/admission.hpp"
#include "server/descriptors.hpp"
#include "tunnel/settings.hpp"

namespace tw::relay {

class Relay {
 public:
  // `workers` are the executors that tunnels and listeners are spread over (one per thread
  // for the program); `tls` presents the relay's certificate.
  Relay(std::vector<boost::asio::any_io_executor> workers,
        std::shared_ptr<boost::asio::ssl::context> tls, Settings settings = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the tunnel listener and starts accepting gateways.
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& at);
  std::uint16_t port() const { return port_; }

  // Makes `config` current: listeners of removed or changed mappings stop, new ones start,
  // tunnels of removed gateways (or of changed tokens) close. Returns one line per listener
  // that could not be started; the rest of the configuration still applies, and a listener
  // whose port was taken is tried again until it is bound. A listener that takes over the
  // port of one that stops now is bound once that one has closed, and is no error.
  std::vector<std::string> apply(RelayConfig config);

  // The port a mapping's listener is bound to, when it is.
  std::optional<std::uint16_t> mappingPort(const std::string& gateway, std::int64_t mapping) const;

  bool online(const std::string& gateway) const;

  // Prometheus text format.
  std::string metrics() const;

  // Stops accepting, closes every listener, tunnel and client, and returns once every task
  // has ended. Any executor; later calls return at once.
  boost::asio::awaitable<void> close();

  struct Tunnel;
  struct Listener;
  struct Flow;

 private:
  boost::asio::any_io_executor pick();
  boost::asio::awaitable<void> acceptTunnels();
  boost::asio::awaitable<void> serveTunnel(boost::asio::ip::tcp::socket sock,
                                           boost::asio::ip::address source,
                                           server::Admission::Ticket ticket);
  boost::asio::awaitable<void> acceptClients(std::shared_ptr<Listener> l);
  boost::asio::awaitable<void> serveClient(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                           boost::asio::ip::tcp::socket sock,
                                           server::DescriptorBudget::Hold descriptor,
                                           StreamShares::Share share);
  boost::asio::awaitable<void> receiveDatagrams(std::shared_ptr<Listener> l);
  boost::asio::awaitable<void> runFlow(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                       std::shared_ptr<Flow> f, StreamShares::Share share);
  std::shared_ptr<Tunnel> tunnelFor(const std::string& gateway) const;
  // A stream of `t` for a client of `l`, or nothing (counted) when the tunnel's streams are
  // spent or kept for the gateway's other mappings.
  std::optional<StreamShares::Share> streamFor(Listener& l, Tunnel& t);
  // Stops a listener; once its socket is closed, listeners that wait for its port are bound.
  void stopListener(const std::shared_ptr<Listener>& l);
  // Binds `l` and starts its loop; false when the bind failed. Under mu_.
  bool bindListener(const std::shared_ptr<Listener>& l);
  // Starts retrying the listeners that are not bound, unless that runs already. Under mu_.
  void retryListeners();
  boost::asio::awaitable<void> retryLoop();
  // Runs `task` on `ex` as one of the relay's counted tasks.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  void taskEnded();

  const std::vector<boost::asio::any_io_executor> workers_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const Settings settings_;
  const tunnel::Settings pumpLimits_;     // the pumps' share of settings_
  server::DescriptorBudget descriptors_;  // public TCP clients draw from it
  std::atomic<std::size_t> next_worker_{0};

  boost::asio::any_io_executor acceptor_ex_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::shared_ptr<const RelayConfig> config_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;      // by gateway id
  std::map<std::string, std::shared_ptr<Listener>> listeners_;  // by listenerKey
  bool closing_ = false;
  bool retrying_ = false;  // retryLoop runs
  // retryLoop's pause, and whether a port came free meanwhile. On acceptor_ex_ only.
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;
  bool retry_now_ = false;

  // Connections in their TLS handshake or hello, in shares per source address.
  server::Admission admission_;
  std::atomic<int> tasks_{0};
  std::atomic<bool> closed_{false};
  Event tasks_ended_;

  // Relay-wide counters.
  std::atomic<std::int64_t> auth_failures_{0};
  std::atomic<std::int64_t> handshake_failures_{0};
  // Not admitted to their handshake: over their source's share, or the pool was full.
  std::atomic<std::int64_t> refused_source_share_{0};
  std::atomic<std::int64_t> refused_pool_full_{0};
  std::atomic<std::int64_t> tunnels_accepted_{0};
  std::atomic<std::uint64_t> hellos_accepted_{0};
};

}  // namespace tw::relay
