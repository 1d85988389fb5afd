#include "bench/companion_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <random>
#include <vector>

#include "base/tls.hpp"
#include "base/tls_socket.hpp"
#include "mux/config.hpp"
#include "mux/session.hpp"
#include "tunnel/message.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/settings.hpp"

namespace tw::drill {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// The gateway's own dial limits: connect and TLS, then hello and ack.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
}  // namespace

Host::Host() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Host::~Host() {
  stop();
}

void Host::stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

struct Gateway::State : std::enable_shared_from_this<State> {
  asio::any_io_executor ex;
  std::shared_ptr<asio::ssl::context> tls;
  Options o;
  // Strand-only, except the atomics.
  std::shared_ptr<tunnel::GatewayPeer> peer;
  std::shared_ptr<mux::Session> session;  // stall mode
  std::vector<std::shared_ptr<mux::Stream>> held;
  std::atomic<long> acked{0};

  asio::awaitable<bool> dial();
  asio::awaitable<void> close();
  static asio::awaitable<void> stall(std::shared_ptr<State> self, std::shared_ptr<mux::Session> s);
};

asio::awaitable<bool> Gateway::State::dial() {
  co_await close();
  tcp::socket sock(ex);
  error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind({asio::ip::make_address(o.from), 0}, ec);
  if (ec) co_return false;
  const tcp::endpoint to(asio::ip::make_address(o.relay.ip), o.relay.port);
  asio::steady_timer timer(ex, kConnectLimit);
  auto connected = co_await (sock.async_connect(to, kUse) || timer.async_wait(kUse));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return false;
  sock.set_option(tcp::no_delay(true), ec);

  auto conn = TlsSocket::make(std::move(sock), *tls);
  if (!expect_server_name(conn->native_handle(), "localhost")) co_return false;
  auto shaken = co_await (conn->handshake(TlsSocket::Role::client) || timer.async_wait(kUse));
  if (shaken.index() != 0 || std::get<0>(shaken)) {
    conn->close();
    co_return false;
  }

  conn->set_deadline(Clock::now() + kHandshakeLimit);
  tunnel::Ack ack;
  if (co_await tunnel::message(*conn, tunnel::Hello(o.id, o.token)) ||
      co_await tunnel::readMessage(*conn, ack) || !ack.OK) {
    conn->close();
    co_return false;
  }
  conn->set_deadline(kNoDeadline);

  auto started = mux::Session::server(conn, mux::muxConfig(), ex);
  if (!started) {
    conn->close();
    co_return false;
  }
  if (o.mode == Mode::serve) {
    peer = std::make_shared<tunnel::GatewayPeer>(ex, *started, conn, o.targets, tunnel::Settings{});
    peer->start();
  } else {
    session = *started;
    asio::co_spawn(ex, stall(shared_from_this(), session), asio::detached);
  }
  co_return true;
}

asio::awaitable<void> Gateway::State::stall(std::shared_ptr<State> self,
                                            std::shared_ptr<mux::Session> s) {
  for (;;) {
    mux::StreamResult r = co_await s->accept();
    if (r.ec) break;
    // The relay sends the open record in the stream's first frame.
    r.stream->set_deadline(Clock::now() + kHandshakeLimit);
    tunnel::Open open;
    if (co_await tunnel::readMessage(*r.stream, open) ||
        co_await tunnel::message(*r.stream, tunnel::Ack{true})) {
      r.stream->close();
      continue;
    }
    r.stream->set_deadline(kNoDeadline);
    self->held.push_back(r.stream);
    ++self->acked;
  }
}

asio::awaitable<void> Gateway::State::close() {
  if (auto p = std::exchange(peer, nullptr)) co_await p->Close();
  if (auto s = std::exchange(session, nullptr)) co_await s->close();
  for (auto& st : held) st->close();
  held.clear();
}

Gateway::Gateway(Host& host, std::shared_ptr<asio::ssl::context> tls, Options options)
    : state_(std::make_shared<State>()) {
  state_->ex = asio::make_strand(host.executor());
  state_->tls = std::move(tls);
  state_->o = std::move(options);
}

Gateway::~Gateway() {
  close();
}

bool Gateway::dial() {
  auto s = state_;
  return asio::co_spawn(
             s->ex, [s]() -> asio::awaitable<bool> { co_return co_await s->dial(); },
             asio::use_future)
      .get();
}

std::optional<double> Gateway::dialUntil(std::chrono::steady_clock::duration limit) {
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  const auto t0 = Clock::now();
  for (int exponent = 1; Clock::now() - t0 < limit; ++exponent) {
    if (dial()) return std::chrono::duration<double>(Clock::now() - t0).count();
    const double delay = std::min(std::pow(2.0, exponent), 30.0) * jitter(random);
    const auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(delay));
    while (Clock::now() < next && Clock::now() - t0 < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool Gateway::online() const {
  auto s = state_;
  return asio::co_spawn(
             s->ex,
             [s]() -> asio::awaitable<bool> {
               if (s->peer) co_return s->peer->Online();
               co_return s->session && !s->session->is_closed();
             },
             asio::use_future)
      .get();
}

long Gateway::streams() const {
  auto s = state_;
  return asio::co_spawn(
             s->ex,
             [s]() -> asio::awaitable<long> {
               if (s->peer) co_return static_cast<long>(s->peer->ActiveStreams());
               co_return s->acked.load();
             },
             asio::use_future)
      .get();
}

void Gateway::close() {
  auto s = state_;
  asio::co_spawn(
      s->ex, [s]() -> asio::awaitable<void> { co_await s->close(); }, asio::use_future)
      .get();
}

}  // namespace tw::drill
