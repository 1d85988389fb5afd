// The control plane's request handling on arbitrary bytes: the bytes go through the same
// HTTP parser limits as the server, each complete request through the router, with state
// carried from one request to the next (heartbeats, the fault switch). No crash, every
// answer a real status, and no answer ever carries a gateway's token or its hash.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/router.hpp"

namespace {

namespace http = boost::beast::http;

const std::string kToken = "fuzz-token-1";

tw::control::State initial() {
  std::string error;
  auto d = tw::control::parseDeployment(
      R"({"relays":[{"node_id":"r1","address":"127.0.0.1:7443","server_name":"localhost"}],)"
      R"("gateways":[{"id":"gw-1","token_sha256":")" +
          tw::control::tokenHash(kToken) +
          R"(","relays":["r1"],"routes":[{"mapping_id":1,"protocol":"tcp",)"
          R"("target_addr":"127.0.0.1:80","listen":{"r1":"127.0.0.1:18080"}}]}]})",
      error);
  if (!d) __builtin_trap();
  tw::control::State s;
  s.deployment = std::make_shared<const tw::control::Deployment>(std::move(*d));
  s.fault_switch = true;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string hash = tw::control::tokenHash(kToken);
  if (size == 0) return 0;
  tw::control::State state = initial();
  const bool loopback = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !parser.is_done()) {
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return 0;
    rest.remove_prefix(used);
    tw::control::Request req{parser.release(), loopback, tw::control::Clock::now()};
    tw::control::Response res = tw::control::handle(req, state);
    unsigned status = res.message.result_int();
    if (status < 200 || status > 599) __builtin_trap();
    const std::string& body = res.message.body();
    if (body.find(kToken) != std::string::npos || body.find(hash) != std::string::npos)
      __builtin_trap();
    for (const auto& field : res.message)
      if (field.value().find(kToken) != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
