// The mapping table (route id to local target) and the tunnel's own local target policy.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace tw::tunnel {

// Not an aggregate on purpose: GCC 12 destroys an aggregate temporary twice when it is built
// inside a co_await expression; a constructor call is handled correctly.
struct Target {
  Target() = default;
  Target(std::string protocol, std::string address)
      : Protocol(std::move(protocol)), Address(std::move(address)) {}

  std::string Protocol;  // "tcp" or "udp"
  std::string Address;   // literal IP and port, IPv6 in brackets

  friend bool operator==(const Target&, const Target&) = default;
};

// Mapping id (always > 0 once validated) to target. Ordered so that copies compare cheaply
// and validation visits entries in a stable order.
using Targets = std::map<std::int64_t, Target>;

// The entry for `id`, or the empty Target, which equals no valid entry.
Target lookup(const Targets& targets, std::int64_t id);

// Success, ErrUnauthorized (id not positive, protocol not "tcp"/"udp"), "invalid local
// target" (address not host:port, port not in 1..65535) or "local target must be private or
// loopback IP". The first failing entry decides; an empty table passes.
boost::system::error_code validateTargets(const Targets& targets);

}  // namespace tw::tunnel
