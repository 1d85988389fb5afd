// Fixtures shared by the tunnel tests: loopback socket pairs, in-memory streams and a
// scripted connection.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/socket_conn.hpp"
#include "tunnel/settings.hpp"

#ifdef _WIN32
// windows.h (through Asio) defines both as empty macros; here they name the two ends.
#undef near
#undef far
#endif

namespace tw::tunnel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using PipeConn = SocketConn<boost::beast::test::stream>;

// Runs one coroutine to completion on `io`, with everything it spawned.
template <class F>
void run(asio::io_context& io, F f) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) { failure = e; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

// A connected pair on 127.0.0.1, both ends on `ex` (the io_context itself, or a strand).
inline std::pair<std::shared_ptr<SocketConn<tcp::socket>>, std::shared_ptr<SocketConn<tcp::socket>>>
tcpPair(asio::io_context& io, asio::any_io_executor ex = {}) {
  if (!ex) ex = io.get_executor();
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex), b(ex);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {SocketConn<tcp::socket>::make(std::move(a)), SocketConn<tcp::socket>::make(std::move(b))};
}

inline std::pair<std::shared_ptr<SocketConn<udp::socket>>, std::shared_ptr<SocketConn<udp::socket>>>
udpPair(asio::io_context& io) {
  udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  return {SocketConn<udp::socket>::make(std::move(a)), SocketConn<udp::socket>::make(std::move(b))};
}

// Two connected in-memory ends. `near` can be forced into short reads and writes.
struct Pipe {
  std::shared_ptr<PipeConn> near, far;
  explicit Pipe(asio::io_context& io) {
    boost::beast::test::stream a(io), b(io);
    a.connect(b);
    near = PipeConn::make(std::move(a));
    far = PipeConn::make(std::move(b));
  }
  boost::beast::test::stream& nearStream() { return near->stream(); }
};

// A connection whose reads follow a script and whose writes accept up to a limit per call.
// It records every write and every deadline set, so tests can check what a caller did.
class ScriptedConn final : public Conn {
 public:
  struct Step {
    std::string data;
    boost::system::error_code ec;
  };
  std::deque<Step> reads;  // once empty, reads fail with eof
  std::size_t writeLimit = std::size_t(-1);  // bytes accepted per write
  std::size_t writeBudget = std::size_t(-1);  // bytes accepted in total, then ...
  boost::system::error_code writeFailure;     // ... writes fail with this (or write 0)
  std::vector<std::string> writes;
  std::string written;
  std::vector<std::string> events;  // "read", "write", "read-deadline", "write-deadline"
  bool closed = false;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    events.push_back("read");
    if (reads.empty()) co_return IoResult{asio::error::eof, 0};
    Step s = std::move(reads.front());
    reads.pop_front();
    std::size_t n = std::min(buf.size(), s.data.size());
    asio::buffer_copy(buf, asio::buffer(s.data), n);
    if (n < s.data.size()) reads.push_front({s.data.substr(n), s.ec});
    else if (s.ec) co_return IoResult{s.ec, n};
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    events.push_back("write");
    std::size_t n = std::min({buf.size(), writeLimit, writeBudget});
    writes.emplace_back(static_cast<const char*>(buf.data()), n);
    written += writes.back();
    writeBudget -= n;
    if (n < buf.size() && writeBudget == 0 && writeFailure) co_return IoResult{writeFailure, n};
    co_return IoResult{{}, n};
  }

  void close() override { closed = true; }
  void set_read_deadline(TimePoint t) override {
    events.push_back("read-deadline");
    readDeadline = t;
  }
  void set_write_deadline(TimePoint t) override {
    events.push_back("write-deadline");
    writeDeadline = t;
  }
  std::string remote_address() const override { return "scripted"; }

  TimePoint readDeadline = kNoDeadline, writeDeadline = kNoDeadline;
};

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace tw::tunnel::testing
