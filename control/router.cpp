/*
 * Turns one HTTP request into one response, reading and updating the State that the caller passes
 * in and doing no I/O of its own. Gateway paths pass the fault switch and then bearer
 * authentication; the other paths demand a loopback peer. Gateway calls record times and
 * heartbeats in state.seen, which the status page and the status document join with the current
 * deployment by gateway id. A fault set through one request shapes the answers to later gateway
 * requests. Nothing here locks, so calls that share a State must not overlap.
 */
#include "control/router.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <ctime>

#include "base/json.hpp"

namespace tw::control {
namespace {

namespace bj = boost::json;

// Error and success replies both end here, so version, keep-alive and the common headers are set
// in one place.
Response answer(const Request& req, http::status status, std::string body,
                std::string_view content_type = "application/json") {
  Response res;
  auto& m = res.message;
  m.version(req.message.version());
  m.result(status);
  m.set(http::field::server, "tarnwick-control");
  m.set(http::field::content_type, content_type);
  m.set(http::field::cache_control, "no-store");
  m.keep_alive(req.message.keep_alive());
  // These statuses carry no body, and a drill may pick them.
  unsigned code = m.result_int();
  // Must precede prepare_payload(), which throws std::invalid_argument when one of these statuses
  // comes with a body. A drill status of 204 arrives here with the "fault drill" error text and
  // leaves with none.
  if (code == 204 || code == 304) body.clear();
  m.body() = std::move(body);
  m.prepare_payload();
  return res;
}

Response error(const Request& req, http::status status, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_quoted(body, message);
  body += "}";
  return answer(req, status, std::move(body));
}

// For the authorization scheme and the media type, which HTTP compares without regard to case. The
// casts matter: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The gateway named by "Authorization: Bearer <id>:<token>", or nullptr. Unknown ids still
// cost one hash and comparison, so timing does not tell ids apart from wrong tokens.
const GatewayEntry* authenticate(const Request& req, const Deployment& d) {
  static const GatewayEntry nobody;
  auto it = req.message.find(http::field::authorization);
  if (it == req.message.end()) return nullptr;
  std::string_view value = it->value();
  auto space = value.find(' ');
  // Exactly one space is taken off. With two spaces after "Bearer", the second becomes part of the
  // id and the lookup is made with it.
  if (space == std::string_view::npos || !iequals(value.substr(0, space), "bearer")) return nullptr;
  std::string_view credential = value.substr(space + 1);
  // The first colon splits the credential, so a token may itself contain colons: "gw-1:a:b" is id
  // "gw-1" with token "a:b".
  auto colon = credential.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const GatewayEntry* g = d.gateway(credential.substr(0, colon));
  bool match = tokenMatches(g ? *g : nobody, credential.substr(colon + 1));
  return g && match ? g : nullptr;
}

// HTTP requires a 401 to name an authentication scheme, which error() does not add.
Response unauthorized(const Request& req) {
  Response res = error(req, http::status::unauthorized, "unauthorized");
  res.message.set(http::field::www_authenticate, "Bearer");
  return res;
}

// Keys that are absent keep the defaults of Heartbeat, so "{}" is a valid heartbeat with zero
// counters. A known key of the wrong type rejects the whole document. The time is the caller's,
// not one the gateway claims.
std::optional<Heartbeat> parse_heartbeat(std::string_view body, Clock::time_point now) {
  bj::value v;
  if (json::parse_exact(body, v)) return std::nullopt;
  const bj::object* o = v.if_object();
  if (!o) return std::nullopt;
  Heartbeat h;
  h.at = now;
  // Keys the gateway does not send today are ignored, so a newer gateway still reports.
  for (const auto& kv : *o) {
    const bj::value& x = kv.value();
    // Starts true so that a key matching no branch below passes.
    bool ok = true;
    if (kv.key() == "active_streams")
      ok = json::as_int64(x, h.active_streams);
    else if (kv.key() == "bytes_in")
      ok = json::as_int64(x, h.bytes_in);
    else if (kv.key() == "bytes_out")
      ok = json::as_int64(x, h.bytes_out);
    else if (kv.key() == "status") {
      ok = x.is_string();
      if (ok) h.status = std::string(x.get_string());
    } else if (kv.key() == "tunnel_online") {
      ok = x.is_bool();
      if (ok) h.tunnel_online = x.get_bool();
    } else if (kv.key() == "tunnel_node_ids") {
      // Null counts as an empty list, but an array must hold strings only: ["relay-1", 2] rejects
      // the heartbeat.
      ok = x.is_array() || x.is_null();
      if (x.is_array())
        for (const auto& n : x.get_array()) {
          if (!n.is_string()) return std::nullopt;
          h.tunnel_node_ids.emplace_back(n.get_string());
        }
    }
    if (!ok) return std::nullopt;
  }
  return h;
}

// UTC in whole seconds, such as 2000-01-02T03:04:05Z: 20 characters for a four-digit year, well
// within the buffer.
std::string timestamp(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bj::value time_or_null(const std::optional<Clock::time_point>& t) {
  return t ? bj::value(timestamp(*t)) : bj::value(nullptr);
}

// One row per gateway of the current deployment, in file order.
bj::object status_document(const State& state) {
  bj::array gateways;
  // Driven by the deployment, not by state.seen: a configured gateway that never called still gets
  // a row, and one dropped from the file loses its row even if seen still holds it.
  for (const auto& g : state.deployment->gateways) {
    auto it = state.seen.find(g.id);
    const GatewaySeen* seen = it == state.seen.end() ? nullptr : &it->second;
    bj::object row{{"id", g.id},
                   {"last_snapshot", time_or_null(seen ? seen->snapshot_at : std::nullopt)}};
    // An entry in seen may lack a heartbeat, because fetching the config creates one too. Such a
    // row has only id, last_snapshot and a null last_heartbeat; readers must expect the other keys
    // to be absent.
    if (seen && seen->heartbeat) {
      const Heartbeat& h = *seen->heartbeat;
      bj::array nodes;
      for (const auto& n : h.tunnel_node_ids) nodes.emplace_back(n);
      row["last_heartbeat"] = timestamp(h.at);
      row["status"] = h.status;
      row["tunnel_online"] = h.tunnel_online;
      row["tunnel_node_ids"] = std::move(nodes);
      row["active_streams"] = h.active_streams;
      row["bytes_in"] = h.bytes_in;
      row["bytes_out"] = h.bytes_out;
    } else {
      row["last_heartbeat"] = nullptr;
    }
    gateways.push_back(std::move(row));
  }
  bj::array relays;
  for (const auto& r : state.deployment->relays)
    relays.push_back(bj::object{{"node_id", r.node_id}, {"address", r.address}});
  const ConnectionCounts& c = state.connections;
  return bj::object{
      {"lease_seconds", state.deployment->lease_seconds},
      {"relays", std::move(relays)},
      {"gateways", std::move(gateways)},
      {"connections",
       bj::object{{"accepted", c.accepted}, {"refused", c.refused}, {"evicted", c.evicted}}}};
}

// Heartbeat texts are kept as received, so the page must pass them through here before they become
// HTML. Each input character is handled once, so the ampersand of a replacement is not escaped
// again. Bytes beyond ASCII pass unchanged, which fits the page's UTF-8 charset.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string status_page(const State& state, Clock::time_point now) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\"><title>tarnwick-control</title>"
      "<style>body{font-family:sans-serif}td,th{padding:2px 8px;text-align:left}</style>"
      "</head><body>\n<h1>tarnwick-control</h1>\n<p>As of ";
  html += timestamp(now);
  html += ". Lease " + std::to_string(state.deployment->lease_seconds) + " s.</p>\n";
  html +=
      "<table>\n<tr><th>Gateway</th><th>Last heartbeat</th><th>Status</th>"
      "<th>Online relays</th><th>Streams</th><th>Bytes in</th><th>Bytes out</th></tr>\n";
  for (const auto& g : state.deployment->gateways) {
    auto it = state.seen.find(g.id);
    const Heartbeat* h =
        it != state.seen.end() && it->second.heartbeat ? &*it->second.heartbeat : nullptr;
    html += "<tr><td>";
    append_escaped(html, g.id);
    html += "</td>";
    if (!h) {
      // "never" and five empty cells complete the seven columns of the header. A new column needs
      // a cell here as well as in the full row.
      html += "<td>never</td><td></td><td></td><td></td><td></td><td></td></tr>\n";
      continue;
    }
    html += "<td>" + timestamp(h->at) + "</td><td>";
    append_escaped(html, h->status);
    html += "</td><td>";
    for (std::size_t i = 0; i < h->tunnel_node_ids.size(); ++i) {
      if (i) html += ", ";
      append_escaped(html, h->tunnel_node_ids[i]);
    }
    html += "</td><td>" + std::to_string(h->active_streams) + "</td><td>" +
            std::to_string(h->bytes_in) + "</td><td>" + std::to_string(h->bytes_out) +
            "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  return html;
}

std::string fault_document(const Fault& f) {
  return bj::serialize(bj::object{{"status", f.status}, {"stall_ms", f.stall.count()}});
}

// The media type of a Content-Type value, without its parameters and surrounding space.
std::string_view media_type(std::string_view value) {
  // Without a semicolon find() gives npos and substr() keeps the whole value. "application/json ;
  // charset=utf-8" ends as "application/json" once the trailing space is trimmed.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

Response set_fault(const Request& req, State& state) {
  // Any page that a browser on this host shows may post to a loopback address. Such a post
  // names the page's origin, and without the page first asking (which we never allow) it
  // can only carry a form or text type: so a request with an origin, or without JSON, is
  // not from a drill tool.
  if (req.message.count(http::field::origin) != 0)
    return error(req, http::status::forbidden, "requests from web pages are refused");
  // A repeated header is refused too, since operator[] would look at the first one only.
  if (req.message.count(http::field::content_type) != 1 ||
      !iequals(media_type(req.message[http::field::content_type]), "application/json"))
    return error(req, http::status::unsupported_media_type,
                 "content type must be application/json");
  bj::value v;
  const bj::object* o = nullptr;
  // parse_exact() returns a true value on failure, so o stays null for broken JSON as well as for
  // a non-object, and one check covers both.
  if (!json::parse_exact(req.message.body(), v)) o = v.if_object();
  if (!o) return error(req, http::status::bad_request, "body must be a JSON object");
  // Built from the defaults, not from the running fault, so a request replaces the whole setting:
  // {"stall_ms": 500} also clears an earlier status, and {} ends the drill.
  Fault f;
  for (const auto& kv : *o) {
    std::int64_t n = 0;
    // A value of the wrong type or out of range fails this test and the next and lands in the
    // error branch, as does an unknown key. Status 0 is refused here; leaving the key out is how
    // it is reset.
    if (kv.key() == "status" && json::as_int64(kv.value(), n) && n >= 200 && n <= 599) {
      f.status = static_cast<unsigned>(n);
    } else if (kv.key() == "stall_ms" && json::as_int64(kv.value(), n) && n >= 0 &&
               n <= kMaxStall.count()) {
      f.stall = std::chrono::milliseconds(n);
    } else {
      return error(req, http::status::bad_request,
                   "expected {\"status\": 200..599} and/or {\"stall_ms\": 0..120000}");
    }
  }
  // Assigned only after all keys have passed, so a refused request leaves the running drill as it
  // was.
  state.fault = f;
  return answer(req, http::status::ok, fault_document(f));
}

}  // namespace

Response handle(const Request& req, State& state) {
  std::string_view target = req.message.target();
  target = target.substr(0, target.find('?'));
  const auto method = req.message.method();

  struct Endpoint {
    std::string_view path;
    http::verb method;
  };
  // One method per path; the Allow header of the 405 reply relies on that.
  static constexpr Endpoint kEndpoints[] = {
      {"/v1/gateway/config", http::verb::get},
      {"/v1/gateway/heartbeat", http::verb::post},
      {"/", http::verb::get},
      {"/v1/status", http::verb::get},
      {"/v1/fault", http::verb::post},
  };
  const Endpoint* ep = nullptr;
  // With the fault switch off, its path finds no entry and gets the same 404 as an unknown one.
  for (const auto& e : kEndpoints)
    if (e.path == target && (e.path != "/v1/fault" || state.fault_switch)) ep = &e;
  if (!ep) return error(req, http::status::not_found, "not found");
  // HEAD is not offered: nothing here is worth a cheaper probe.
  if (method != ep->method) {
    Response res = error(req, http::status::method_not_allowed, "method not allowed");
    res.message.set(http::field::allow, http::to_string(ep->method));
    return res;
  }

  if (target.starts_with("/v1/gateway/")) {
    // Comes before authentication, so a drill status reaches callers with a wrong credential too.
    // Nothing is recorded in seen, and the reply is not marked authenticated.
    if (state.fault.status != 0) {
      Response res = error(req, static_cast<http::status>(state.fault.status), "fault drill");
      res.stall = state.fault.stall;
      return res;
    }
    const GatewayEntry* g = authenticate(req, *state.deployment);
    if (!g) return unauthorized(req);
    Response res;
    if (method == http::verb::get) {
      // Creates the entry on first contact. Only an authenticated id gets this far, so made-up ids
      // cannot grow the map.
      state.seen[g->id].snapshot_at = req.now;
      res = answer(req, http::status::ok, snapshotFor(*state.deployment, *g));
    } else if (auto h = parse_heartbeat(req.message.body(), req.now)) {
      state.seen[g->id].heartbeat = std::move(*h);
      // The gateway counts anything but 200 as a failed exchange.
      res = answer(req, http::status::ok, "{}");
    } else {
      res = error(req, http::status::bad_request, "invalid heartbeat document");
      // The mark speaks of the credential, not of the body, so it is set on this 400 too. The
      // previous heartbeat stays in place.
      res.authenticated = true;
      return res;
    }
    res.authenticated = true;
    // By now the snapshot time or heartbeat is already recorded; the stall delays only the
    // sending.
    res.stall = state.fault.stall;
    return res;
  }

  if (!req.loopback_peer) return error(req, http::status::forbidden, "loopback only");
  if (target == "/v1/fault") return set_fault(req, state);
  if (target == "/v1/status")
    return answer(req, http::status::ok, bj::serialize(status_document(state)));
  // Only "/" is left, since the table let no other path through.
  return answer(req, http::status::ok, status_page(state, req.now), "text/html; charset=utf-8");
}

}  // namespace tw::control
