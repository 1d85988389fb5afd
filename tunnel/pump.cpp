#include "tunnel/pump.hpp"

#include <boost/asio/error.hpp>

#include <memory>

#include "tunnel/message.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {
namespace asio = boost::asio;

namespace {

asio::awaitable<PumpEnd> pump(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                              bool datagram, Clock::duration readIdle, Clock::duration writeTimeout,
                              PumpActivity* activity) {
  // Allocated once and never initialised: every byte written was read first.
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer);
  const auto moved = [activity] {
    if (activity) activity->last = Clock::now();
  };
  for (;;) {
    if (!activity) src.set_read_deadline(Clock::now() + readIdle);
    IoResult r = co_await src.read_some(asio::buffer(buf.get(), kPumpBuffer));
    const PumpEnd end = r.ec == asio::error::eof ? PumpEnd::endOfStream : PumpEnd::failed;
    if (datagram) {
      if (r.ec) co_return end;
      moved();
      dst.set_write_deadline(Clock::now() + writeTimeout);
      IoResult w = co_await dst.write_some(asio::buffer(buf.get(), r.n));
      counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
      if (w.ec || w.n < r.n) co_return PumpEnd::failed;
      moved();
      continue;
    }
    if (r.n > 0) moved();
    // The limit counts from the last progress: each call that moved bytes earns a fresh one.
    for (std::size_t done = 0; done < r.n;) {
      dst.set_write_deadline(Clock::now() + writeTimeout);
      IoResult w = co_await dst.write_some(asio::buffer(buf.get() + done, r.n - done));
      counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
      if (w.ec || w.n == 0) co_return PumpEnd::failed;
      done += w.n;
      moved();
    }
    if (r.ec) co_return end;
  }
}

}  // namespace

asio::awaitable<PumpEnd> copyPackets(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                     std::string_view protocol, const Settings& limits,
                                     PumpActivity* activity) {
  // Decided now, so that neither the protocol text nor the limits need outlive the call.
  return pump(dst, src, counter, protocol == "udp", limits.pumpReadIdle, limits.pumpWriteTimeout,
              activity);
}

}  // namespace tw::tunnel
