// The control plane's request handling on arbitrary bytes: the bytes go through the server
// core's request reader with the control plane's own limits, each complete request through
// the router, with state carried from one request to the next (heartbeats, the fault
// switch). No crash, every answer a real status, and no answer ever carries a gateway's
// token or its hash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "control/router.hpp"
#include "control/server.hpp"
#include "server/http_server.hpp"

namespace {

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
  tw::control::State plane = initial();
  const bool loopback = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  tw::server::RequestReader reader(tw::control::ServerSettings{}.http.limits);
  for (int i = 0; i < 8;) {
    const auto state = reader.parse();
    if (state == tw::server::RequestReader::State::failed) return 0;
    if (state == tw::server::RequestReader::State::more) {
      if (rest.empty()) return 0;
      auto room = reader.prepare(rest.size());
      const std::size_t n = std::min(room.size(), rest.size());
      std::memcpy(room.data(), rest.data(), n);
      reader.commit(n);
      rest.remove_prefix(n);
      continue;
    }
    ++i;
    tw::control::Request req{reader.release(), loopback, tw::control::Clock::now()};
    tw::control::Response res = tw::control::handle(req, plane);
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
