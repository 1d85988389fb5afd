// The relay's counters in the Prometheus text format.
#include <sstream>

#include "relay/internal.hpp"

namespace tw::relay {

namespace {

// Escapes the three characters that the text format reserves inside a quoted label value. A
// backslash or quote gets a backslash in front and is then copied itself, so a"b becomes a\"b. A
// newline is replaced by the two characters \n and must not be copied too, as it would end the
// sample's line.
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

// Relaxed order is enough for a number that guards no other data. Counters read one after another
// may therefore stem from slightly different moments.
std::int64_t count(const std::atomic<std::int64_t>& v) {
  return v.load(std::memory_order_relaxed);
}

}  // namespace

std::string Relay::metrics() const {
  std::ostringstream o;
  // Writes the two header lines of a metric. The format wants them once per name, ahead of its
  // samples, so further samples of a family are written without another call.
  auto family = [&](const char* name, const char* type, const char* help) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  };
  // Held to the end, since the configuration, the tunnels, the listeners and their `bound` flags
  // are all read under it. A bind or a reload waits until the text is built.
  std::lock_guard lock(mu_);

  family("tarnwick_relay_tunnels_online", "gauge", "Tunnels online per configured gateway.");
  // Goes through the configured gateways, not the tunnels, so a gateway that is offline still gets
  // a line with 0.
  for (const auto& g : config_->gateways) {
    auto it = tunnels_.find(g.id);
    // A tunnel can still be in the map after its session has closed, and then counts as down. The
    // bool prints as 1 or 0.
    const bool up = it != tunnels_.end() && !it->second->session->is_closed();
    o << "tarnwick_relay_tunnels_online{gateway=\"" << escapeLabel(g.id) << "\"} " << up << '\n';
  }
  family("tarnwick_relay_tunnel_streams", "gauge",
         "Streams open per gateway's tunnel, of all its mappings.");
  for (const auto& g : config_->gateways) {
    auto it = tunnels_.find(g.id);
    o << "tarnwick_relay_tunnel_streams{gateway=\"" << escapeLabel(g.id) << "\"} "
      << (it == tunnels_.end() ? 0 : it->second->shares->open()) << '\n';
  }
  // For counters without labels. The atomic is taken by reference because it cannot be copied.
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
  o << "tarnwick_relay_connections_unauthenticated " << admission_.held() << '\n';
  family("tarnwick_relay_client_descriptors", "gauge",
         "Descriptors of public TCP clients: in use, and what they may use in all.");
  // Both states are samples of one gauge, so use can be set against the budget by label.
  o << "tarnwick_relay_client_descriptors{state=\"in_use\"} " << descriptors_.used() << '\n';
  o << "tarnwick_relay_client_descriptors{state=\"budget\"} " << descriptors_.available() << '\n';
  family("tarnwick_relay_connections_refused_total", "counter",
         "Tunnel connections closed at once, before their handshake: their source address held "
         "its share already, or the pool was full (but for what is kept for known gateways).");
  o << "tarnwick_relay_connections_refused_total{reason=\"source_share\"} "
    << count(refused_source_share_) << '\n';
  o << "tarnwick_relay_connections_refused_total{reason=\"pool_full\"} "
    << count(refused_pool_full_) << '\n';

  // Per mapping. `only`: the series exists for mappings of that protocol only.
  struct Series {
    // Rows with the same name must stand next to each other, the one with type and help first.
    const char* name;
    const char* type;  // null: one more series of the family above
    const char* help;
    // Written out as it stands, so it must already be a complete label with its quotes.
    const char* extra;  // a further label, or empty
    // A plain function pointer: the lambdas in the table capture nothing and get the listener as
    // their argument.
    std::int64_t (*value)(const Listener&);
    const char* only = nullptr;
  };
  using L = const Listener&;
  // Built once, on the first call, and only read after that. To add a metric, add a row; a further
  // label value of the same metric goes directly below its first row with null type and help.
  static const Series series[] = {
      {"tarnwick_relay_listening", "gauge",
       "Whether a mapping's listener is bound; 0 while its port is tried again.", "",
       [](L l) { return std::int64_t(l.bound); }},
      {"tarnwick_relay_streams_open", "gauge", "Streams open per mapping.", "",
       [](L l) { return count(l.stats.open); }},
      {"tarnwick_relay_streams_opened_total", "counter", "Streams opened per mapping.", "",
       [](L l) { return count(l.stats.opened); }},
      {"tarnwick_relay_bytes_total", "counter", "Payload bytes per mapping and direction.",
       "direction=\"to_gateway\"", [](L l) { return count(l.stats.bytes_to_gateway); }},
      {"tarnwick_relay_bytes_total", nullptr, nullptr, "direction=\"from_gateway\"",
       [](L l) { return count(l.stats.bytes_from_gateway); }},
      {"tarnwick_relay_stream_refusals_total", "counter",
       "Streams the gateway refused or did not acknowledge in time.", "",
       [](L l) { return count(l.stats.refused); }},
      {"tarnwick_relay_clients_rejected_total", "counter",
       "Public clients turned away per mapping and reason.", "reason=\"gateway_offline\"",
       [](L l) { return count(l.stats.offline); }},
      {"tarnwick_relay_clients_rejected_total", nullptr, nullptr, "reason=\"limit\"",
       [](L l) { return count(l.stats.over_limit); }},
      {"tarnwick_relay_clients_rejected_total", nullptr, nullptr, "reason=\"descriptors\"",
       [](L l) { return count(l.stats.descriptors); }, "tcp"},
      {"tarnwick_relay_clients_rejected_total", nullptr, nullptr, "reason=\"tunnel_full\"",
       [](L l) { return count(l.stats.tunnel_full); }},
      {"tarnwick_relay_clients_rejected_total", nullptr, nullptr, "reason=\"tunnel_share\"",
       [](L l) { return count(l.stats.tunnel_share); }},
      {"tarnwick_relay_datagrams_dropped_total", "counter",
       "UDP datagrams dropped per mapping and reason: over a client address's or the mapping's "
       "queue towards the gateway, too large to frame, or over the mapping's queue towards "
       "clients.",
       "reason=\"address_queue\"", [](L l) { return count(l.stats.dropped_address_queue); }, "udp"},
      {"tarnwick_relay_datagrams_dropped_total", nullptr, nullptr, "reason=\"mapping_queue\"",
       [](L l) { return count(l.stats.dropped_mapping_queue); }, "udp"},
      {"tarnwick_relay_datagrams_dropped_total", nullptr, nullptr, "reason=\"oversized\"",
       [](L l) { return count(l.stats.dropped_oversized); }, "udp"},
      {"tarnwick_relay_datagrams_dropped_total", nullptr, nullptr, "reason=\"send_queue\"",
       [](L l) { return count(l.stats.dropped_send_queue); }, "udp"},
      {"tarnwick_relay_datagram_queue_bytes", "gauge",
       "UDP bytes held per mapping, each datagram counted with 64 bytes more: towards the "
       "gateway, and waiting to go out to clients.",
       "direction=\"to_gateway\"",
       [](L l) { return std::int64_t(l.queued->load(std::memory_order_relaxed)); }, "udp"},
      {"tarnwick_relay_datagram_queue_bytes", nullptr, nullptr, "direction=\"to_clients\"",
       [](L l) { return std::int64_t(l.sending.load(std::memory_order_relaxed)); }, "udp"},
  };
  // Series outside, listeners inside, because the format wants the samples of a family together.
  // With two mappings, tarnwick_relay_bytes_total gets its header, two lines for to_gateway and
  // then two for from_gateway.
  for (const Series& s : series) {
    // Written even when no listener matches, so a family without samples still shows its header.
    if (s.type) family(s.name, s.type, s.help);
    for (const auto& [key, l] : listeners_) {
      // The protocol is a std::string, so this compares the text and not the pointers.
      if (s.only && l->mapping.protocol != s.only) continue;
      o << s.name << "{gateway=\"" << escapeLabel(l->mapping.gateway) << "\",mapping=\""
        << l->mapping.id << "\",protocol=\"" << escapeLabel(l->mapping.protocol) << '"';
      // The brace is still open here. The comma is added only when a label follows, giving for
      // example protocol="udp",reason="oversized"} and otherwise just protocol="udp"}.
      if (*s.extra) o << ',' << s.extra;
      o << "} " << s.value(*l) << '\n';
    }
  }
  return o.str();
}

}  // namespace tw::relay
