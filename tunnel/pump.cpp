#include "tunnel/pump.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <optional>

#include "base/socket_conn.hpp"
#include "mux/stream.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/message.hpp"

namespace tw::tunnel {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// What a pump reading a local TCP socket reads first, into its own frame.
constexpr std::size_t kHeadRead = 256;

// How a pump waits for its source to become readable without handing it a buffer. The wait
// runs in the pump's own frame: an idle stream's pump then costs one pending operation.
struct ReadWait {
  explicit ReadWait(Conn& src) {
    Conn* c = &src;
    if (auto* d = dynamic_cast<DatagramConn*>(c)) {
      framed = d;
      c = d->stream().get();
    }
    if ((stream = dynamic_cast<mux::Stream*>(c))) return;
    if (auto* u = dynamic_cast<SocketConn<udp::socket>*>(c)) udpSocket = &u->stream();
  }
  bool possible() const { return stream || udpSocket; }
  // Whether a datagram waits already: a read then needs no trip through the reactor first.
  bool readyNow() const {
    error_code ec;
    return udpSocket && udpSocket->available(ec) > 0;
  }

  mux::Stream* stream = nullptr;
  udp::socket* udpSocket = nullptr;
  const DatagramConn* framed = nullptr;  // what it has read ahead is readable already
};

PumpEnd endOf(const error_code& ec) {
  return ec == asio::error::eof ? PumpEnd::endOfStream : PumpEnd::failed;
}

// Writes all n bytes. The limit counts from the last progress: each call that moved bytes
// earns a fresh one. False when a write fails or times out.
asio::awaitable<bool> writeOut(Conn& dst, const unsigned char* data, std::size_t n,
                               std::atomic<std::int64_t>& counter, Clock::duration writeTimeout,
                               PumpActivity* activity) {
  for (std::size_t done = 0; done < n;) {
    dst.set_write_deadline(Clock::now() + writeTimeout);
    IoResult w = co_await dst.write_some(asio::buffer(data + done, n - done));
    counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
    if (w.ec || w.n == 0) co_return false;
    done += w.n;
    if (activity) activity->last = Clock::now();
  }
  co_return true;
}

// A pump whose source is a local TCP socket, with a shared activity record. It waits by
// reading into a small buffer in its own frame: an idle pump then holds nothing from the pool,
// and the wait costs no system call of its own (a wait for readability re-registers the socket
// with the reactor every time). A short message is whole after that one read; what follows it
// is read at once into a pooled buffer. After a read that filled a pooled buffer, the next one
// goes straight into one. Kept apart from `pump` so that only this side's frame holds the
// small buffer.
asio::awaitable<PumpEnd> pumpFromSocket(Conn& dst, Conn& src, tcp::socket& sock,
                                        std::atomic<std::int64_t>& counter,
                                        Clock::duration writeTimeout, PumpActivity* activity,
                                        std::shared_ptr<PumpBuffers> buffers) {
  if (!buffers) buffers = PumpBuffers::make();
  unsigned char head[kHeadRead];
  bool full = false;
  {
    // For the read behind the first; async reads are alike. The dial usually did it already.
    error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) co_return PumpEnd::failed;
  }
  for (;;) {
    std::optional<PumpBuffers::Lease> lease;
    const unsigned char* data = head;
    IoResult r;
    if (full) {
      lease.emplace(buffers->take());
      data = lease->data();
      r = co_await src.read_some(asio::buffer(lease->data(), lease->size()));
    } else {
      r = co_await src.read_some(asio::buffer(head));
      if (!r.ec && r.n == sizeof head) {
        lease.emplace(buffers->take());
        data = lease->data();
        std::memcpy(lease->data(), head, r.n);
        error_code ec;
        r.n += sock.read_some(asio::buffer(lease->data() + r.n, lease->size() - r.n), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) r.ec = ec;
      }
    }
    full = lease && r.n == lease->size();
    if (r.n > 0) activity->last = Clock::now();
    if (!co_await writeOut(dst, data, r.n, counter, writeTimeout, activity))
      co_return PumpEnd::failed;
    if (r.ec) co_return endOf(r.ec);
  }
}

asio::awaitable<PumpEnd> pump(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                              bool datagram, Clock::duration readIdle, Clock::duration writeTimeout,
                              PumpActivity* activity, std::shared_ptr<PumpBuffers> buffers) {
  if (!buffers) buffers = PumpBuffers::make();
  // Without the shared activity record the read deadline is the idle limit, and only a read
  // honours it: such a pump reads at once.
  const ReadWait wait(src);
  const bool waitFirst = activity && wait.possible();
  const auto moved = [activity] {
    if (activity) activity->last = Clock::now();
  };
  // A stream waits without a buffer and takes one from the pool only when payload comes,
  // which then arrives straight in it.
  struct LeaseSource final : mux::Stream::BufferSource {
    PumpBuffers& pool;
    std::optional<PumpBuffers::Lease> lease;
    explicit LeaseSource(PumpBuffers& pool) : pool(pool) {}
    asio::mutable_buffer take() override {
      lease.emplace(pool.take());
      return asio::buffer(lease->data(), lease->size());
    }
  };
  for (bool ready = false;; ready = waitFirst && wait.readyNow()) {
    if (waitFirst && wait.stream && !wait.framed) {
      LeaseSource source(*buffers);
      IoResult r = co_await wait.stream->read_some(source);
      if (r.n > 0) moved();
      if (!co_await writeOut(dst, source.lease->data(), r.n, counter, writeTimeout, activity))
        co_return PumpEnd::failed;
      if (r.ec) co_return endOf(r.ec);
      continue;
    }
    if (waitFirst && !ready && !(wait.framed && wait.framed->has_readahead())) {
      error_code ec;
      if (wait.stream) {
        ec = co_await wait.stream->wait_readable();
      } else {
        co_await wait.udpSocket->async_wait(udp::socket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return endOf(ec);
    } else if (!activity) {
      src.set_read_deadline(Clock::now() + readIdle);
    }
    PumpBuffers::Lease buf = buffers->take();
    IoResult r = co_await src.read_some(asio::buffer(buf.data(), buf.size()));
    const PumpEnd end = endOf(r.ec);
    if (datagram) {
      if (r.ec) co_return end;
      moved();
      dst.set_write_deadline(Clock::now() + writeTimeout);
      IoResult w = co_await dst.write_some(asio::buffer(buf.data(), r.n));
      counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
      if (w.ec || w.n < r.n) co_return PumpEnd::failed;
      moved();
      continue;
    }
    if (r.n > 0) moved();
    if (!co_await writeOut(dst, buf.data(), r.n, counter, writeTimeout, activity))
      co_return PumpEnd::failed;
    if (r.ec) co_return end;
  }
}

}  // namespace

asio::awaitable<PumpEnd> copyPackets(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                     std::string_view protocol, const Settings& limits,
                                     PumpActivity* activity, std::shared_ptr<PumpBuffers> buffers) {
  // Decided now, so that neither the protocol text nor the limits need outlive the call.
  if (protocol != "udp" && activity) {
    if (auto* tcpSrc = dynamic_cast<SocketConn<tcp::socket>*>(&src))
      return pumpFromSocket(dst, src, tcpSrc->stream(), counter, limits.pumpWriteTimeout, activity,
                            std::move(buffers));
  }
  return pump(dst, src, counter, protocol == "udp", limits.pumpReadIdle, limits.pumpWriteTimeout,
              activity, std::move(buffers));
}

}  // namespace tw::tunnel
