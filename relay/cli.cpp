/*
 * Turns the command line into Options, then a deployment description into the RelayConfig for one
 * node. Both functions report failure by returning nullopt with error set. Neither opens a file or
 * checks that a value makes sense, so paths and addresses pass through as text.
 */
#include "relay/cli.hpp"

#include <algorithm>

namespace tw::relay {

const char* const kUsage =
    "usage: tarnwick-relay --deployment FILE --node ID --cert CERT.pem --key KEY.pem\n"
    "                      [--listen HOST:PORT] [--admin HOST:PORT]\n"
    "\n"
    "  --deployment FILE  the deployment description (re-read when it changes)\n"
    "  --node ID          this relay's node id in the deployment\n"
    "  --cert, --key      the relay's TLS certificate chain and private key (PEM)\n"
    "  --listen HOST:PORT where gateways connect (default: the node's address)\n"
    "  --admin HOST:PORT  plain HTTP endpoint serving GET /metrics (loopback advised)\n"
    "  --help             this text\n";

std::optional<Options> parseFlags(const std::vector<std::string>& args, std::string& error) {
  Options o;
  struct Flag {
    const char* name;
    std::string Options::*field;
  };
  // Order matters: the first four entries are the required flags, picked by index after the loop.
  static const Flag flags[] = {
      {"deployment", &Options::deployment},
      {"node", &Options::node},
      {"cert", &Options::cert},
      {"key", &Options::key},
      {"listen", &Options::listen},
      {"admin", &Options::admin},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      error = "unexpected argument: " + std::string(a);
      return std::nullopt;
    }
    // A bare "--" leaves an empty name, which is then refused as an unknown flag.
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first '=', so "--key=a=b" gives key the value "a=b". The value is copied
    // before the name is cut short.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    }
    // Parsing goes on after help, so a later unknown flag is still an error.
    if (a == "help" || a == "h") {
      o.help = true;
      continue;
    }
    auto f = std::find_if(std::begin(flags), std::end(flags),
                          [&](const Flag& f) { return a == f.name; });
    if (f == std::end(flags)) {
      error = "unknown flag: --" + std::string(a);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = "flag needs a value: --" + std::string(a);
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like: "--node --cert" sets node to "--cert".
      value = args[++i];
    }
    // Refuses "--node=" as well as an empty next argument, so an empty field can only mean that
    // the flag was not given.
    if (value->empty()) {
      error = "flag needs a value: --" + std::string(a);
      return std::nullopt;
    }
    // When a flag is repeated, the last value wins.
    o.*(f->field) = std::move(*value);
  }
  // Help alone is a complete command line, so this comes before the check for required flags.
  if (o.help) return o;
  for (const Flag& f : {flags[0], flags[1], flags[2], flags[3]}) {
    if ((o.*f.field).empty()) {
      error = std::string("missing required flag: --") + f.name;
      return std::nullopt;
    }
  }
  return o;
}

std::optional<RelayConfig> relayView(const control::Deployment& d, const std::string& node,
                                     std::string& error) {
  if (!d.relay(node)) {
    error = "relay node not in the deployment: " + node;
    return std::nullopt;
  }
  RelayConfig c;
  for (const control::GatewayEntry& g : d.gateways) {
    // The gateway's own relay list decides: a route that names this node is ignored if its gateway
    // does not list the node.
    if (std::find(g.relays.begin(), g.relays.end(), node) == g.relays.end()) continue;
    c.gateways.push_back(GatewayCredential{g.id, g.token_sha256});
    for (const control::Route& r : g.routes) {
      auto it = r.listen.find(node);
      if (it != r.listen.end())
        c.mappings.push_back(Mapping{r.mapping_id, r.protocol, g.id, it->second});
    }
  }
  // A known node that no gateway lists yields an empty config, not an error.
  return c;
}

}  // namespace tw::relay
