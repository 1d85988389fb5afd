// The relay program's command line, and the relay's view of the deployment description.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/deployment.hpp"
#include "relay/config.hpp"

namespace tw::relay {

struct Options {
  std::string deployment, node, cert, key;
  std::string listen;  // empty: the node's address
  std::string admin;   // empty: no admin endpoint
  bool help = false;
};

extern const char* const kUsage;

// "--name value" and "--name=value" (one dash works too). On failure returns nullopt and sets
// `error` to one line.
std::optional<Options> parseFlags(const std::vector<std::string>& args, std::string& error);

// What relay `node` serves: every gateway that lists it, with the routes that have a listener
// on it. nullopt, with `error` set, when the node is not in the deployment.
std::optional<RelayConfig> relayView(const control::Deployment& d, const std::string& node,
                                     std::string& error);

}  // namespace tw::relay
