// The relay's hello reader on arbitrary bytes, delivered in arbitrary pieces: no crash,
// exactly one frame consumed, and a gateway accepted exactly when the frame decodes to a
// configured id with that gateway's token.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/errors.hpp"
#include "relay/handshake.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/tests/test_util.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace tw::relay;

void check(bool ok) {
  if (!ok) std::abort();
}

const RelayConfig& config() {
  static const RelayConfig c = [] {
    RelayConfig c;
    c.gateways = {{"gw-1", tokenSha256("secret")}, {"GW", tokenSha256("")}};
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the bytes arrive.
  const std::size_t chunk = 1 + data[0] * 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  tw::tunnel::testing::ScriptedConn conn;
  for (std::size_t i = 0; i < input.size(); i += chunk)
    conn.reads.push_back({std::string(input.substr(i, chunk)), {}});
  HelloCheck got;
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await readHello(conn, config()); },
      [](std::exception_ptr e) { check(!e); });
  io.run();

  std::size_t left = 0;
  for (const auto& s : conn.reads) left += s.data.size();
  const std::size_t consumed = input.size() - left;
  check(conn.writes.empty());

  if (input.size() < 2) {
    check(got.ec == asio::error::eof && got.gateway.empty());
    return 0;
  }
  const std::size_t body = std::size_t(std::uint8_t(input[0])) << 8 | std::uint8_t(input[1]);
  if (body == 0 || body > tw::tunnel::kMaxMessageBody) {
    check(got.ec == tw::errc::invalid_tunnel_message && consumed == 2);
    return 0;
  }
  if (input.size() < 2 + body) {
    check(got.ec == asio::error::eof && got.gateway.empty());
    return 0;
  }
  check(consumed == 2 + body);
  tw::tunnel::Hello direct;
  const error_code decoded = tw::tunnel::decode(input.substr(2, body), direct);
  if (decoded) {
    check(got.ec == decoded && got.gateway.empty());
    return 0;
  }
  const bool known = (direct.GatewayID == "gw-1" && direct.Token == "secret") ||
                     (direct.GatewayID == "GW" && direct.Token.empty());
  if (known) {
    check(!got.ec && got.gateway == direct.GatewayID);
  } else {
    check(got.ec == tw::ErrUnauthorized && got.gateway.empty());
  }
  return 0;
}
