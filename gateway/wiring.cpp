/*
 * Adapts the tunnel's dial function and peer to the agent's Dialer and Peer types. A dialler holds
 * the stream budget, hands it to each dial and wraps the resulting tunnel peer in a TunnelPeer,
 * which forwards calls to it.
 */
#include "gateway/wiring.hpp"

#include "gateway/fd_limit.hpp"
#include "tunnel/dial.hpp"

namespace tw::gateway {

namespace {

class TunnelPeer final : public Peer {
 public:
  explicit TunnelPeer(std::shared_ptr<tunnel::GatewayPeer> p) : p_(std::move(p)) {}
  boost::system::error_code UpdateTargets(const Targets& t) override {
    return p_->UpdateTargets(t);
  }
  bool Online() const override { return p_->Online(); }
  std::int64_t ActiveStreams() const override { return p_->ActiveStreams(); }
  std::int64_t BytesIn() const override { return p_->BytesIn.load(); }
  std::int64_t BytesOut() const override { return p_->BytesOut.load(); }
  asio::awaitable<void> WaitDone() override { co_await p_->Done.wait(); }
  asio::awaitable<void> Close() override { co_await p_->Close(); }

 private:
  std::shared_ptr<tunnel::GatewayPeer> p_;
};

}  // namespace

Dialer tunnelDialer() {
  // The limit is raised first, because its result sizes the budget. Each call makes a new budget,
  // so two diallers made this way do not share one.
  return tunnelDialer(
      std::make_shared<tunnel::StreamBudget>(streamBudgetFor(raiseDescriptorLimit())));
}

Dialer tunnelDialer(std::shared_ptr<tunnel::StreamBudget> budget) {
  return [budget = std::move(budget)](DialRequest req)
             -> asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<Peer>>> {
    // Stays empty when the request has no failure recorder.
    tunnel::TaskFailureSink sink;
    if (req.failure != nullptr)
      sink = [failure = req.failure](std::exception_ptr e) { failure->record(std::move(e)); };
    auto [ec, peer] =
        co_await tunnel::Dial(*req.ctx, req.address, req.serverName, req.config, req.gateway,
                              req.token, req.targets, tunnel::Settings{}, budget, std::move(sink));
    // On an error the peer pointer is null, so callers must check the code before using it.
    if (ec) co_return std::pair{ec, std::shared_ptr<Peer>()};
    co_return std::pair{boost::system::error_code{},
                        std::static_pointer_cast<Peer>(std::make_shared<TunnelPeer>(peer))};
  };
}

}  // namespace tw::gateway
