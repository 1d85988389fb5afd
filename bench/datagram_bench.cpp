// Reading datagram frames with DatagramConn against the same bytes read over the same loopback
// TCP connection without framing, and against a reader that takes each frame with two exact
// reads (header, then payload) and no read-ahead. Report the ratios:
//
//   build/bench/datagram_bench --benchmark_counters_tabular=true
//
// Each iteration moves one batch (about 4 MiB) of frames of the given payload size; the three readers
// alternate within every iteration so that noise on the machine hits them alike.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/socket_conn.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/message.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TcpConn = tw::SocketConn<tcp::socket>;


enum class Reader { plain, naive, datagram };

struct Loopback {
  asio::io_context io;
  std::shared_ptr<TcpConn> writer, reader;
  Loopback() {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    writer = TcpConn::make(std::move(a));
    reader = TcpConn::make(std::move(b));
  }
};

asio::awaitable<void> readBatch(Reader how, tw::Conn& conn, tw::tunnel::DatagramConn& frames,
                                int count, std::size_t total, std::size_t payload, bool& ok) {
  std::vector<unsigned char> buf(65535);
  if (how == Reader::plain) {
    for (std::size_t got = 0; got < total;) {
      tw::IoResult r = co_await conn.read_some(asio::buffer(buf));
      if (r.ec) co_return;
      got += r.n;
    }
  } else if (how == Reader::naive) {
    for (int i = 0; i < count; ++i) {
      if (co_await tw::tunnel::readFull(conn, asio::buffer(buf.data(), 2))) co_return;
      std::size_t n = std::size_t{buf[0]} << 8 | buf[1];
      if (co_await tw::tunnel::readFull(conn, asio::buffer(buf.data(), n))) co_return;
    }
  } else {
    for (int i = 0; i < count; ++i) {
      tw::IoResult r = co_await frames.read_some(asio::buffer(buf));
      if (r.ec || r.n != payload) co_return;
    }
  }
  ok = true;
}

double runBatch(Loopback& l, tw::tunnel::DatagramConn& frames, Reader how, const std::string& wire,
                int count, std::size_t payload) {
  bool ok = false;
  auto t0 = Clock::now();
  asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
    co_await tw::tunnel::writeAll(*l.writer, asio::buffer(wire));
  }, asio::detached);
  asio::co_spawn(l.io, readBatch(how, *l.reader, frames, count, wire.size(), payload, ok), asio::detached);
  l.io.run();
  l.io.restart();
  if (!ok) throw std::runtime_error("batch failed");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_DatagramRead(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  std::string frame(2 + payload, 'd');
  frame[0] = static_cast<char>(payload >> 8);
  frame[1] = static_cast<char>(payload & 0xff);
  // About 4 MiB per batch, at most 2000 frames.
  const int count = static_cast<int>(std::clamp<std::size_t>((4u << 20) / frame.size(), 16, 2000));
  std::string wire;
  for (int i = 0; i < count; ++i) wire += frame;

  Loopback l;
  tw::tunnel::DatagramConn frames(l.reader);
  double plain = 0, naive = 0, datagram = 0;
  for (auto _ : state) {
    plain += runBatch(l, frames, Reader::plain, wire, count, payload);
    naive += runBatch(l, frames, Reader::naive, wire, count, payload);
    datagram += runBatch(l, frames, Reader::datagram, wire, count, payload);
  }
  state.counters["datagram/plain"] = datagram / plain;
  state.counters["datagram/naive"] = datagram / naive;
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * count / datagram);
  l.writer->close();
  l.reader->close();
}
BENCHMARK(BM_DatagramRead)->Arg(64)->Arg(1400)->Arg(16000)->Arg(65507)->UseRealTime()
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
