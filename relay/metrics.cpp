// The relay's counters in the Prometheus text format.
#include <sstream>

#include "relay/internal.hpp"

namespace tw::relay {

namespace {

std::string escapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string Relay::metrics() const {
  std::ostringstream o;
  auto family = [&](const char* name, const char* type, const char* help) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  };
  std::lock_guard lock(mu_);

  family("tarnwick_relay_tunnels_online", "gauge", "Tunnels online per configured gateway.");
  for (const auto& g : config_->gateways) {
    auto it = tunnels_.find(g.id);
    const bool up = it != tunnels_.end() && !it->second->session->is_closed();
    o << "tarnwick_relay_tunnels_online{gateway=\"" << escapeLabel(g.id) << "\"} " << up << '\n';
  }
  auto relayWide = [&](const char* name, const char* help, const std::atomic<std::int64_t>& v) {
    family(name, "counter", help);
    o << name << ' ' << v.load(std::memory_order_relaxed) << '\n';
  };
  relayWide("tarnwick_relay_tunnels_accepted_total", "Gateway tunnels authenticated.",
            tunnels_accepted_);
  relayWide("tarnwick_relay_auth_failures_total", "Hellos refused: unknown gateway or wrong token.",
            auth_failures_);
  relayWide("tarnwick_relay_handshake_failures_total",
            "Connections that failed TLS or sent no valid hello in time.", handshake_failures_);
  family("tarnwick_relay_connections_unauthenticated", "gauge",
         "Connections in their TLS handshake or hello.");
  o << "tarnwick_relay_connections_unauthenticated " << unauthenticated_.load() << '\n';
  relayWide("tarnwick_relay_connections_refused_total",
            "Connections closed at once: too many unauthenticated.", connections_refused_);

  struct Series {
    const char* name;
    const char* type;
    const char* help;
    const char* extra;  // a further label, or empty
    std::atomic<std::int64_t> MappingStats::*field;
  };
  static const Series series[] = {
      {"tarnwick_relay_streams_open", "gauge", "Streams open per mapping.", "",
       &MappingStats::open},
      {"tarnwick_relay_streams_opened_total", "counter", "Streams opened per mapping.", "",
       &MappingStats::opened},
      {"tarnwick_relay_bytes_total", "counter", "Payload bytes per mapping and direction.",
       "direction=\"to_gateway\"", &MappingStats::bytes_to_gateway},
      {"tarnwick_relay_bytes_total", nullptr, nullptr, "direction=\"from_gateway\"",
       &MappingStats::bytes_from_gateway},
      {"tarnwick_relay_stream_refusals_total", "counter",
       "Streams the gateway refused or did not acknowledge in time.", "", &MappingStats::refused},
      {"tarnwick_relay_clients_rejected_total", "counter",
       "Public clients turned away per mapping and reason.", "reason=\"gateway_offline\"",
       &MappingStats::offline},
      {"tarnwick_relay_clients_rejected_total", nullptr, nullptr, "reason=\"limit\"",
       &MappingStats::over_limit},
  };
  for (const Series& s : series) {
    if (s.type) family(s.name, s.type, s.help);
    for (const auto& [key, l] : listeners_) {
      o << s.name << "{gateway=\"" << escapeLabel(l->mapping.gateway) << "\",mapping=\""
        << l->mapping.id << "\",protocol=\"" << escapeLabel(l->mapping.protocol) << '"';
      if (*s.extra) o << ',' << s.extra;
      o << "} " << (l->stats.*s.field).load(std::memory_order_relaxed) << '\n';
    }
  }
  return o.str();
}

}  // namespace tw::relay
