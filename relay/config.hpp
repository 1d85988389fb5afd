// What one relay serves: the gateways it accepts (with the SHA-256 of their tokens, never the
// tokens) and the public listeners of their mappings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::relay {

using TokenHash = std::array<unsigned char, 32>;

struct GatewayCredential {
  std::string id;
  TokenHash token_sha256{};
};

struct Mapping {
  std::int64_t id = 0;
  std::string protocol;  // "tcp" or "udp"
  std::string gateway;
  std::string listen;  // literal IP host:port, IPv6 in brackets
};

struct RelayConfig {
  std::vector<GatewayCredential> gateways;
  std::vector<Mapping> mappings;

  const GatewayCredential* gateway(std::string_view id) const;
};

TokenHash tokenSha256(std::string_view token);

// Constant time in the token's content.
bool tokenMatches(const GatewayCredential& g, std::string_view token);

}  // namespace tw::relay
