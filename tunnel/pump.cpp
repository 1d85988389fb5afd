#include "tunnel/pump.hpp"

#include <memory>

#include "tunnel/message.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> pump(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                           bool datagram) {
  // Allocated once and never initialised: every byte written was read first.
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer);
  for (;;) {
    src.set_read_deadline(Clock::now() + settings.pumpReadIdle);
    IoResult r = co_await src.read_some(asio::buffer(buf.get(), kPumpBuffer));
    if (r.ec) co_return;
    if (r.n == 0 && !datagram) continue;
    dst.set_write_deadline(Clock::now() + settings.pumpWriteTimeout);
    IoResult w = datagram ? co_await dst.write_some(asio::buffer(buf.get(), r.n))
                          : co_await writeAll(dst, asio::buffer(buf.get(), r.n));
    counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
    if (w.ec || w.n < r.n) co_return;
  }
}

}  // namespace

asio::awaitable<void> copyPackets(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                  std::string_view protocol) {
  // Decided now, so that the protocol text need not outlive the call.
  return pump(dst, src, counter, protocol == "udp");
}

}  // namespace tw::tunnel
