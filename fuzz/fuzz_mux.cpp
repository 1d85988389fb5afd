// Arbitrary bytes from the peer into a server-role session over the in-memory pipe. Streams
// are accepted, read (a bounded amount each), written to and closed, while the input runs
// through the receive loop. Only ready handlers run, so no timer decides the outcome. The
// session-wide buffer bound is one window, so that inputs reach the resets it causes; the
// oracle: the bound holds while the input runs, and every buffered byte is accounted for once
// the streams are gone.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/socket_conn.hpp"
#include "mux/session.hpp"

namespace {

namespace asio = boost::asio;
using Pipe = boost::beast::test::stream;

void settle(asio::io_context& io) {
  // Bounded: every round either handles input or lets the session finish.
  for (int i = 0; i < 100000; ++i) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<tw::mux::Stream> st) {
  char buf[4096];
  std::size_t total = 0;
  for (int i = 0; i < 64 && total < 512 * 1024; ++i) {
    tw::IoResult r = co_await st->read_some(asio::buffer(buf));
    if (r.ec) break;
    total += r.n;
    if (i == 1) co_await st->write_some(asio::buffer(buf, r.n));
  }
  st->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  Pipe local(io), remote(io);
  local.connect(remote);
  auto conn = tw::SocketConn<Pipe>::make(std::move(local));
  tw::mux::Config cfg = tw::mux::muxConfig();
  cfg.accept_backlog = 16;
  cfg.max_session_buffer = cfg.max_stream_window;
  auto session = tw::mux::Session::server(conn, cfg, io.get_executor()).value();
  asio::co_spawn(
      io,
      [session, &io]() -> asio::awaitable<void> {
        for (;;) {
          tw::mux::StreamResult r = co_await session->accept();
          if (r.ec) co_return;
          asio::co_spawn(io, serve(std::move(r.stream)), asio::detached);
        }
      },
      asio::detached);
  auto check_bound = [&] {
    if (session->buffered_bytes() > cfg.max_session_buffer) std::abort();
  };
  settle(io);
  // Fed in two parts, so that frames also arrive split across reads.
  const std::size_t half = size / 2;
  asio::write(remote, asio::buffer(data, half));
  settle(io);
  check_bound();
  asio::write(remote, asio::buffer(data + half, size - half));
  settle(io);
  check_bound();
  // The input ends like a connection that the peer closes.
  conn->stream().close_remote();
  settle(io);
  session->shutdown();
  settle(io);
  // Every stream has been served or dropped by now.
  if (session->buffered_bytes() != 0) std::abort();
  return 0;
}
