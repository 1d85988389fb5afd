/*
 * Finds the local target for a mapping id and checks a whole table, stopping at the first bad
 * entry in ascending id order.
 */
#include "tunnel/targets.hpp"

#include "base/errors.hpp"
#include "base/netaddr.hpp"

namespace tw::tunnel {

Target lookup(const Targets& targets, std::int64_t id) {
  auto it = targets.find(id);
  return it == targets.end() ? Target{} : it->second;
}

boost::system::error_code validateTargets(const Targets& targets) {
  for (const auto& [id, target] : targets) {
    if (id <= 0 || (target.Protocol != "tcp" && target.Protocol != "udp")) return ErrUnauthorized;
    auto hp = net::split_host_port(target.Address);
    if (!hp) return errc::invalid_local_target;
    auto port = net::parse_int(hp->port);
    if (!port || *port < 1 || *port > 65535) return errc::invalid_local_target;
    auto ip = net::parse_ip(hp->host);
    // A host name fails here too, because only an IP literal parses; the port has been judged
    // before it.
    if (!ip || !net::is_local_target(*ip)) return errc::local_target_not_private;
  }
  return {};
}

}  // namespace tw::tunnel
