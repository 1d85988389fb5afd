// The deployment description: one JSON file that names the relays, the gateways with their
// credentials (as SHA-256 hashes) and each gateway's routes. tarnwick-control serves every
// gateway its snapshot from it; tarnwick-relay reads it to learn its listeners and who may
// connect. Tokens never appear in the file, in a message or in a snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::control {

struct RelayNode {
  std::string node_id, address, server_name;
};

struct Route {
  std::int64_t mapping_id = 0;
  std::string protocol, target_addr;
  std::map<std::string, std::string> listen;  // relay node id -> public listen host:port
};

struct GatewayEntry {
  std::string id;
  std::array<unsigned char, 32> token_sha256{};
  std::vector<std::string> relays;
  std::vector<Route> routes;
};

struct Deployment {
  std::int64_t lease_seconds = 30;
  std::vector<RelayNode> relays;
  std::vector<GatewayEntry> gateways;
  const GatewayEntry* gateway(std::string_view id) const;  // nullptr if unknown
  const RelayNode* relay(std::string_view node_id) const;  // nullptr if unknown
};

// Constant-time check of a presented token against the entry's hash.
bool tokenMatches(const GatewayEntry& g, std::string_view token);

// Parses and validates. On failure returns nullopt and sets `error` to a one-line message
// naming the offending JSON path (never a token or hash value).
std::optional<Deployment> parseDeployment(std::string_view text, std::string& error);
std::optional<Deployment> loadDeployment(const std::string& path, std::string& error);

// The snapshot document (JSON text) that gateway `g` gets.
std::string snapshotFor(const Deployment& d, const GatewayEntry& g);

// Lower-case hex SHA-256 of a token, for tools that write deployment files.
std::string tokenHash(std::string_view token);

}  // namespace tw::control
