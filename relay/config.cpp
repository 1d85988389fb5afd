/*
 * Finds a gateway's credential by id and checks a presented token against its stored SHA-256 hash.
 */
#include "relay/config.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace tw::relay {

// The result points into gateways, so it is valid only until that vector changes or the config is
// destroyed.
const GatewayCredential* RelayConfig::gateway(std::string_view id) const {
  for (const auto& g : gateways)
    if (g.id == id) return &g;
  return nullptr;
}

TokenHash tokenSha256(std::string_view token) {
  TokenHash h{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), h.data());
  return h;
}

bool tokenMatches(const GatewayCredential& g, std::string_view token) {
  // Hashing first makes the comparison's length fixed, whatever was presented.
  const TokenHash h = tokenSha256(token);
  return CRYPTO_memcmp(h.data(), g.token_sha256.data(), h.size()) == 0;
}

}  // namespace tw::relay
