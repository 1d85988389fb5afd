/*
 * Acts as the relay end of a tunnel: it accepts a connection, does the TLS handshake, reads the
 * Hello and replies as the options say. Only the ok answer goes on to a mux session, which is
 * queued for next_tunnel() to hand out. The accept loop, the handshakes and the body of close()
 * run on one strand and share their lists and flags without a lock. A task count tells close()
 * when the last of these coroutines has ended.
 */
#include "testing/test_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_pool.hpp"
#include "base/socket_conn.hpp"
#include "relay/handshake.hpp"
#include "relay/streams.hpp"

namespace tw::tools {

using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<mux::StreamResult> RelayTunnel::open_stream(std::int64_t mapping,
                                                            std::string protocol) {
  co_return co_await relay::openStream(*session, mapping, std::move(protocol));
}

asio::awaitable<mux::StreamResult> RelayTunnel::connect(std::int64_t mapping,
                                                        std::string protocol) {
  co_return co_await relay::connectStream(*session, mapping, std::move(protocol));
}

TestRelay::TestRelay(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> server_tls,
                     RelayOptions options, const std::string& bind, std::uint16_t port)
    : strand_(make_io_strand(ex)),
      tls_(std::move(server_tls)),
      options_(std::move(options)),
      acceptor_(strand_, tcp::endpoint(asio::ip::make_address(bind), port)),
      ready_event_(std::make_unique<Event>(strand_)),
      tasks_ended_(strand_) {
  port_ = acceptor_.local_endpoint().port();
  // The accept loop is itself the first task, so the count cannot reach zero while it is still
  // accepting.
  tasks_ = 1;
  asio::co_spawn(strand_, accept_loop(), asio::detached);
}

TestRelay::~TestRelay() = default;

std::string TestRelay::address() const {
  return acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port_);
}

asio::awaitable<void> TestRelay::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // The flag is checked as well because an accept may have succeeded just before close() ran.
    if (ec || closed_) break;
    ++connections_;
    // Counted before the spawn, so close() also waits for a handshake that has not started yet.
    ++tasks_;
    asio::co_spawn(strand_, handshake(std::move(sock)), asio::detached);
  }
  if (--tasks_ == 0) tasks_ended_.set();
}

asio::awaitable<void> TestRelay::handshake(tcp::socket sock) {
  // Counts the task down on every way out, including an exception; the last task to leave wakes
  // close().
  struct Done {
    TestRelay& r;
    ~Done() {
      if (--r.tasks_ == 0) r.tasks_ended_.set();
    }
  } done{*this};

  auto conn = relay::makeTlsConn(std::move(sock), *tls_);
  // A true result means the handshake failed. The flag is read again because close() may have run
  // during the wait, and a connection added after its loop over conns_ would not be closed by it.
  if (co_await relay::serverHandshake(*conn) || closed_) co_return;
  // Keeps the connection alive after this coroutine returns, which the silent and refuse answers
  // rely on.
  conns_.push_back(conn);

  tunnel::Hello hello;
  if (co_await tunnel::readMessage(*conn, hello)) {
    conn->close();
    co_return;
  }
  hellos_.push_back(hello);
  using Answer = RelayOptions::Answer;
  switch (options_.answer) {
    case Answer::silent:
      co_return;  // keeps the connection open without a word
    case Answer::close:
      conn->close();
      co_return;
    case Answer::refuse:
      co_await tunnel::message(*conn, tunnel::Ack{false});
      co_return;
    case Answer::empty_object: {
      static const char frame[] = {0, 2, '{', '}'};
      co_await tunnel::writeAll(*conn, asio::buffer(frame, 4));
      co_return;
    }
    case Answer::ok:
      break;
  }
  if (co_await tunnel::message(*conn, tunnel::Ack{true})) {
    conn->close();
    co_return;
  }
  // The relay takes the client role of the mux although it accepted the connection, since it is
  // the side that opens streams through RelayTunnel.
  auto session = mux::Session::client(conn, options_.mux, strand_);
  if (!session) {
    conn->close();
    co_return;
  }
  auto t = std::make_shared<RelayTunnel>();
  t->hello = std::move(hello);
  t->session = std::move(*session);
  // The tunnel goes on two lists: next_tunnel() takes it off ready_, while all_ keeps it so that
  // close() can end its session.
  all_.push_back(t);
  ready_.push_back(t);
  ready_event_->set();
}

asio::awaitable<std::shared_ptr<RelayTunnel>> TestRelay::next_tunnel() {
  // Waking up does not prove that a tunnel is there, as close() sets the event too, so the queue
  // is checked again. Tunnels still queued at close are handed out before nullptr is.
  while (ready_.empty()) {
    if (closed_) co_return nullptr;
    co_await ready_event_->wait();
    ready_event_ = std::make_unique<Event>(strand_);  // re-arm for the next one
  }
  auto t = ready_.front();
  ready_.pop_front();
  co_return t;
}

asio::awaitable<void> TestRelay::close() {
  // Moves the work to the strand, whatever executor the caller is on.
  co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<void> {
        if (closed_) co_return;
        // Set before anything is closed, so that the coroutines woken by the steps below see it
        // and stop.
        closed_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        ready_event_->set();
        for (auto& t : all_) co_await t->session->close();
        for (auto& c : conns_) c->close();
        // The tasks use this object, so it must not be destroyed before they have all ended. A
        // second call returns at once and does not wait for them.
        co_await tasks_ended_.wait();
      },
      asio::use_awaitable);
}

}  // namespace tw::tools
