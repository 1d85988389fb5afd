// A scripted peer for byte-exact tests: the session runs over one end of Beast's in-memory
// stream, the test writes frames into the other end and reads back exactly what the session
// wrote. Everything runs on one thread on a manual clock; settle() runs whatever is ready,
// advance() moves the clock from deadline to deadline, settling at each, so that a test
// sees exactly the same sequence of events however slow or busy the machine is.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/socket_conn.hpp"
#include "mux/session.hpp"

namespace tw::mux::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using boost::system::error_code;
using Pipe = beast::test::stream;

inline std::string frame(const Header& h, std::string_view payload = {}) {
  const HeaderBytes b = encode(h);
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  s += payload;
  return s;
}

// Frames in the order of the wire.
inline std::string syn(std::uint32_t id, std::uint32_t len = 0) {
  return frame({FrameType::window_update, flag::syn, id, len});
}
inline std::string ack(std::uint32_t id, std::uint32_t credit = 0) {
  return frame({FrameType::window_update, flag::ack, id, credit});
}
inline std::string credit(std::uint32_t id, std::uint32_t n) {
  return frame({FrameType::window_update, 0, id, n});
}
inline std::string fin(std::uint32_t id) {
  return frame({FrameType::window_update, flag::fin, id, 0});
}
inline std::string rst(std::uint32_t id) {
  return frame({FrameType::window_update, flag::rst, id, 0});
}
inline std::string data(std::uint32_t id, std::string_view payload, std::uint16_t flags = 0) {
  return frame({FrameType::data, flags, id, static_cast<std::uint32_t>(payload.size())}, payload);
}
inline std::string ping(std::uint16_t flags, std::uint32_t value, std::uint32_t id = 0) {
  return frame({FrameType::ping, flags, id, value});
}
inline std::string go_away(std::uint32_t code) {
  return frame({FrameType::go_away, 0, 0, code});
}

// Spaced hex, so that a mismatch shows where the bytes differ.
inline std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Short limits, no keep-alive, nothing logged and a manual clock, unless a test says otherwise.
inline Config test_config() {
  Config c = muxConfig();
  c.enable_keep_alive = false;
  c.connection_write_timeout = 200ms;
  c.stream_close_timeout = 5s;
  c.clock = std::make_shared<ManualClock>();
  return c;
}

// Whether the session's connection takes and gives bytes without waiting (write_now and
// read_now, as a TCP socket does), and how many at most per call: the whole suite runs both
// ways (TW_MUX_NOW=<bytes per call> in the environment; unset: the connection only waits).
inline std::size_t now_limit() {
  static const std::size_t limit = [] {
    const char* v = std::getenv("TW_MUX_NOW");
    return v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 0;
  }();
  return limit;
}

// Wraps the session's end of the pipe: can hold back writes (a stuck connection), fail reads,
// and throw from a read or a write, as a broken connection type might.
class FaultConn final : public tw::Conn {
 public:
  FaultConn(std::shared_ptr<SocketConn<Pipe>> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), gate_(ex) {}

  // Takes at most now_limit() bytes at once, and nothing while writes are held.
  std::size_t write_now(std::span<const asio::const_buffer> bufs) override {
    if (now_ == 0 || held_ || closed_ || throw_writes_) return 0;
    std::string bytes(std::min(now_, asio::buffer_size(bufs)), '\0');
    asio::buffer_copy(asio::buffer(bytes), bufs);
    error_code ec;
    const std::size_t n = inner_->stream().write_some(asio::buffer(bytes), ec);
    return ec ? 0 : n;
  }
  // Gives at most now_limit() of what has arrived.
  std::size_t read_now(asio::mutable_buffer b) override {
    if (now_ == 0 || read_failure_ || throw_reads_ || closed_) return 0;
    auto& in = inner_->stream().buffer();
    const std::size_t n = asio::buffer_copy(b, in.data(), now_);
    in.consume(n);
    return n;
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    if (read_failure_) co_return IoResult{read_failure_, 0};
    if (throw_reads_) throw std::runtime_error("read threw");
    IoResult r = co_await inner_->read_some(b);
    // A failure injected while the read waited wins: those bytes never arrived.
    if (read_failure_) co_return IoResult{read_failure_, 0};
    if (throw_reads_) throw std::runtime_error("read threw");
    co_return r;
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    co_await pass_gate();
    co_return co_await inner_->write_some(b);
  }
  asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> bufs) override {
    ++writes_;
    if (throw_writes_) throw std::runtime_error("write threw");
    co_await pass_gate();
    if (closed_ && landed_on_close_) co_return IoResult{{}, asio::buffer_size(bufs)};
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    co_return co_await inner_->write_all(bufs);
  }
  void close() override {
    closed_ = true;
    gate_.cancel();
    inner_->close();
  }
  void set_read_deadline(TimePoint t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(TimePoint t) override { inner_->set_write_deadline(t); }
  std::string remote_address() const override { return inner_->remote_address(); }

  // From now on takes and gives up to `n` bytes at once (0: only waits), whatever the suite
  // runs with.
  void take_now(std::size_t n) { now_ = n; }
  void hold_writes(bool on) {
    held_ = on;
    if (!on) gate_.cancel();
  }
  // A held write reports success when the connection closes: its bytes had left before the
  // close, only the completion had not been delivered yet.
  void land_held_writes_on_close() { landed_on_close_ = true; }
  // Every read fails from now on, a read that waits included once it completes.
  void fail_reads(error_code ec) { read_failure_ = ec; }
  // Every read (a waiting one once it completes) or every write throws from now on.
  void throw_reads() { throw_reads_ = true; }
  void throw_writes() { throw_writes_ = true; }
  int writes() const { return writes_; }

 private:
  asio::awaitable<void> pass_gate() {
    while (held_ && !closed_) {
      gate_.expires_at(TimePoint::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<SocketConn<Pipe>> inner_;
  asio::steady_timer gate_;
  std::size_t now_ = now_limit();
  bool held_ = false;
  bool closed_ = false;
  bool landed_on_close_ = false;
  bool throw_reads_ = false;
  bool throw_writes_ = false;
  int writes_ = 0;
  error_code read_failure_;
};

struct ReadResult {
  IoResult r;
  std::string bytes;
};

class Peer {
 public:
  explicit Peer(Config cfg = test_config(), Role role = Role::server)
      : strand_(asio::make_strand(io_)), remote_(strand_) {
    if (!cfg.clock) cfg.clock = std::make_shared<ManualClock>();
    clock_ = cfg.clock;
    Pipe local(strand_);
    local.connect(remote_);
    fault_ = std::make_shared<FaultConn>(SocketConn<Pipe>::make(std::move(local)), strand_);
    auto s = Session::start(role, fault_, std::move(cfg), strand_);
    EXPECT_TRUE(s.has_value());
    session_ = s.value();
  }

  ~Peer() {
    session_->shutdown();
    settle();
  }

  Session& session() { return *session_; }
  FaultConn& fault() { return *fault_; }
  asio::io_context& io() { return io_; }
  Pipe& remote() { return remote_; }

  // Writes raw bytes from the peer's side.
  void send(std::string_view bytes) {
    asio::write(remote_, asio::buffer(bytes.data(), bytes.size()));
    settle();
  }

  // Everything the session wrote since the last call.
  std::string take() {
    settle();
    std::string s(remote_.str());
    remote_.clear();
    return s;
  }

  void settle() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
  }

  TimePoint now() const { return clock_->now(); }

  // Lets d pass: every timer due on the way fires at its own instant.
  void advance(Duration d) {
    const TimePoint end = clock_->now() + d;
    settle();
    // Bounded: each round moves the clock on or retires a due timer.
    for (int i = 0; i < 1'000'000; ++i) {
      const TimePoint next = clock_->next_deadline();
      if (next == kNoDeadline || next > end) break;
      clock_->set(next);
      settle();
    }
    clock_->set(end);
    settle();
  }

  // Runs the awaitable on the session's strand; the result appears once it completes.
  template <class T>
  std::shared_ptr<std::optional<T>> go(asio::awaitable<T> a) {
    auto r = std::make_shared<std::optional<T>>();
    asio::co_spawn(strand_, std::move(a), [r](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      *r = std::move(v);
    });
    settle();
    return r;
  }
  std::shared_ptr<bool> go(asio::awaitable<void> a) {
    auto r = std::make_shared<bool>(false);
    asio::co_spawn(strand_, std::move(a), [r](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *r = true;
    });
    settle();
    return r;
  }

  std::shared_ptr<Stream> accept() {
    auto r = go(session_->accept());
    EXPECT_TRUE(*r);
    if (!*r) return nullptr;
    EXPECT_FALSE((*r)->ec) << (*r)->ec.message();
    return (*r)->stream;
  }

  // A peer-opened stream, accepted, with its acknowledgement consumed.
  std::shared_ptr<Stream> open_and_accept(std::uint32_t id) {
    send(syn(id));
    auto st = accept();
    EXPECT_EQ(hex(take()), hex(ack(id)));
    return st;
  }

  static asio::awaitable<ReadResult> read(std::shared_ptr<Stream> s, std::size_t max) {
    std::string buf(max, '\0');
    IoResult r = co_await s->read_some(asio::buffer(buf));
    buf.resize(r.n);
    co_return ReadResult{r, std::move(buf)};
  }
  static asio::awaitable<IoResult> write(std::shared_ptr<Stream> s, std::string bytes) {
    co_return co_await s->write_some(asio::buffer(bytes));
  }

  std::shared_ptr<std::optional<ReadResult>> read_from(std::shared_ptr<Stream> s, std::size_t max) {
    return go(read(std::move(s), max));
  }
  std::shared_ptr<std::optional<IoResult>> write_to(std::shared_ptr<Stream> s, std::string b) {
    return go(write(std::move(s), std::move(b)));
  }

 private:
  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_;
  asio::strand<asio::io_context::executor_type> strand_;
  Pipe remote_;
  std::shared_ptr<FaultConn> fault_;
  std::shared_ptr<Session> session_;
};

}  // namespace tw::mux::testing
