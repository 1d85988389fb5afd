// readMessage on arbitrary bytes, delivered in arbitrary pieces: no crash, exactly one frame
// consumed, the same outcome as decoding the body directly, and a decoded record that
// survives encoding and decoding again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/errors.hpp"
#include "tunnel/message.hpp"
#include "tunnel/tests/test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw::tunnel;
using boost::system::error_code;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const Ack& a, const Ack& b) { return a.OK == b.OK; }
bool same(const Open& a, const Open& b) {
  return a.MappingID == b.MappingID && a.Protocol == b.Protocol;
}
bool same(const Hello& a, const Hello& b) {
  return a.GatewayID == b.GatewayID && a.Token == b.Token;
}

template <class Record>
void readOne(std::string_view input, std::size_t chunk) {
  tw::tunnel::testing::ScriptedConn conn;
  for (std::size_t i = 0; i < input.size(); i += chunk)
    conn.reads.push_back({std::string(input.substr(i, chunk)), {}});
  Record got;
  error_code ec;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ec = co_await readMessage(conn, got); },
                 [](std::exception_ptr e) { check(!e); });
  io.run();

  std::size_t left = 0;
  for (const auto& s : conn.reads) left += s.data.size();
  const std::size_t consumed = input.size() - left;

  if (input.size() < 2) {
    check(ec == asio::error::eof && consumed == input.size());
    return;
  }
  const std::size_t size = std::size_t(std::uint8_t(input[0])) << 8 | std::uint8_t(input[1]);
  if (size == 0 || size > kMaxMessageBody) {
    check(ec == tw::errc::invalid_tunnel_message && consumed == 2);
    return;
  }
  if (input.size() < 2 + size) {
    check(ec == asio::error::eof);
    return;
  }
  check(consumed == 2 + size);
  Record direct;
  error_code want = decode(input.substr(2, size), direct);
  check(ec == want);
  if (ec) return;
  check(same(got, direct));
  Record again;
  check(!decode(encode(got), again) && same(got, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the record and how the bytes arrive.
  const std::size_t chunk = 1 + (data[0] >> 2) * 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0: readOne<Ack>(input, chunk); break;
    case 1: readOne<Open>(input, chunk); break;
    default: readOne<Hello>(input, chunk); break;
  }
  return 0;
}
