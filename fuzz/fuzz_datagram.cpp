// DatagramConn reads on arbitrary bytes, delivered in arbitrary pieces and read into buffers
// of arbitrary sizes, checked against a plain reading of the same frames: every call returns
// exactly one datagram (or its short-buffer failure) and the read-ahead never changes that.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/tests/test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw::tunnel;
using boost::system::error_code;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: how the stream delivers; byte 1: how big the reader's buffers are.
  const std::size_t chunk = 1 + std::size_t(data[0]) * 263;
  const std::size_t bufSeed = data[1];
  std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto stream = std::make_shared<tw::tunnel::testing::ScriptedConn>();
  for (std::size_t i = 0; i < wire.size(); i += chunk)
    stream->reads.push_back({std::string(wire.substr(i, chunk)), {}});
  DatagramConn conn(stream);

  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kPumpBuffer);
    std::size_t pos = 0;  // where the next frame starts in wire
    for (std::size_t call = 0;; ++call) {
      // Mostly big enough, sometimes too small.
      std::size_t cap = (call + bufSeed) % 5 == 0 ? (call * 131 + bufSeed) % 300 : buf.size();
      tw::IoResult r = co_await conn.read_some(asio::buffer(buf.data(), cap));
      if (wire.size() - pos < 2) {
        check(r.ec == asio::error::eof && r.n == 0);
        co_return;
      }
      std::size_t len = std::size_t(std::uint8_t(wire[pos])) << 8 | std::uint8_t(wire[pos + 1]);
      if (len > kMaxDatagram) {
        check(r.ec == tw::errc::oversized_datagram && r.n == 0);
        co_return;
      }
      if (wire.size() - pos - 2 < len) {
        check(r.ec == asio::error::eof && r.n == 0);
        co_return;
      }
      if (cap < len) {
        check(r.ec == tw::errc::short_buffer && r.n == 0);
      } else {
        check(!r.ec && r.n == len && wire.substr(pos + 2, len) == std::string_view(buf.data(), len));
      }
      pos += 2 + len;
    }
  }, [](std::exception_ptr e) { check(!e); });
  io.run();
  return 0;
}
