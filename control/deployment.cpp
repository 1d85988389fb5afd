/*
 * Turns the JSON deployment text into a checked Deployment, and derives from it what a gateway
 * needs: its entry, its token check and its snapshot. loadDeployment reads the file and hands the
 * text to parseDeployment, which runs the parse functions from the root down to single fields.
 * Each of them carries the JSON path of the value it looks at, and the first broken rule throws
 * Invalid with that path, so a caller gets either a whole Deployment or one message. Relays are
 * read before gateways, and a gateway's relays before its routes, because the later ones are
 * checked against the earlier. Clashes between gateways are looked for last, once all of them are
 * known.
 */
#include "control/deployment.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "base/json.hpp"
#include "base/netaddr.hpp"

namespace tw::control {
namespace {

namespace bj = boost::json;

// The file is read by hand and by tools; anything bigger is a mistake, not a deployment.
constexpr std::uintmax_t kFileLimit = 16u << 20;
// What the gateway accepts as a relay node id.
constexpr std::size_t kNodeIdLimit = 128;

// Thrown inside the parser only, with the finished message; parseDeployment catches it.
struct Invalid {
  // Holds path and reason together, such as "$.relays[0].address: missing".
  std::string message;
};

// Being noreturn, it lets callers use a pointer or optional straight after the check that calls
// it, with no else branch.
[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw Invalid{path + ": " + std::string(what)};
}

// Keys come from the file and end up in one-line messages.
std::string printable(std::string_view s) {
  // Each control byte becomes one '?', so a key holding a line break cannot split the message.
  // Bytes of 0x80 and above pass unchanged.
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// Ids and names reach log lines, metrics labels and status pages, where a line break or an
// escape sequence in one would forge or garble what the reader sees: C0 controls, DEL, the C1
// controls (U+0080..U+009F) and the Unicode line and paragraph separators are refused.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Past the end the lookahead is 0, which matches none of the ranges below, so a sequence cut
    // short at the end of the string is not read out of bounds.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    const auto third = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are the bytes C2 80 to C2 9F in UTF-8, and U+2028 and U+2029 are E2 80 A8 and
    // E2 80 A9. The lead byte has to be tested as well, since the same trailing bytes occur inside
    // ordinary letters.
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
    if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) return true;
  }
  return false;
}

void check_name(std::string_view s, const std::string& path) {
  if (has_control(s)) fail(path, "must not contain control characters");
}

std::string member(const std::string& path, std::string_view key) {
  return path + "." + printable(key);
}

std::string element(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// Rejects keys outside `allowed` so that a typo is an error rather than a silent default.
const bj::object& object_at(const bj::value& v, const std::string& path,
                            std::initializer_list<std::string_view> allowed) {
  // The returned reference points into the parsed document, so it is good only while the caller's
  // root value lives.
  const bj::object* o = v.if_object();
  if (!o) fail(path, "must be an object");
  for (const auto& kv : *o) {
    bool known = false;
    for (auto name : allowed) known = known || kv.key() == name;
    if (known) continue;
    // Gets its own message because the generic one would not tell the writer which key to use
    // instead. The value is not repeated in it.
    if (kv.key() == "token")
      fail(member(path, "token"), "clear tokens are not accepted; use token_sha256");
    fail(member(path, kv.key()), "unknown key");
  }
  return *o;
}

const bj::value& required(const bj::object& o, const std::string& path, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) fail(member(path, key), "missing");
  return *v;
}

std::string string_at(const bj::value& v, const std::string& path) {
  const bj::string* s = v.if_string();
  if (!s) fail(path, "must be a string");
  return std::string(*s);
}

const bj::array& array_at(const bj::value& v, const std::string& path) {
  const bj::array* a = v.if_array();
  if (!a) fail(path, "must be an array");
  return *a;
}

// Returns 0 for text that is no number or is out of range. That is free to serve as the failure
// mark because port 0 is itself refused here.
std::int64_t port_of(std::string_view text) {
  auto port = net::parse_int(text);
  return port && *port >= 1 && *port <= 65535 ? *port : 0;
}

// A literal IP and a port; returns the canonical "ip|port" used to find clashes.
std::string literal_endpoint(const std::string& text, const std::string& path) {
  auto hp = net::split_host_port(text);
  auto ip = hp ? net::parse_ip(hp->host) : std::nullopt;
  std::int64_t port = hp ? port_of(hp->port) : 0;
  if (!ip || port == 0) fail(path, "must be a literal IP host and a port 1..65535");
  return net::canonical_ip(*ip) + "|" + std::to_string(port);
}

// Accepts both cases and returns -1 for any other character, which the caller must test before
// using the digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RelayNode parse_relay(const bj::value& v, const std::string& path) {
  const auto& o = object_at(v, path, {"node_id", "address", "server_name"});
  RelayNode r;
  r.node_id = string_at(required(o, path, "node_id"), member(path, "node_id"));
  r.address = string_at(required(o, path, "address"), member(path, "address"));
  r.server_name = string_at(required(o, path, "server_name"), member(path, "server_name"));
  check_name(r.node_id, member(path, "node_id"));
  check_name(r.address, member(path, "address"));
  check_name(r.server_name, member(path, "server_name"));
  if (r.node_id.empty() || r.node_id.size() > kNodeIdLimit)
    fail(member(path, "node_id"), "must be 1 to 128 bytes");
  // A relay may be named by host name; only the port must be usable.
  auto hp = net::split_host_port(r.address);
  // hp is tested first because the other two conditions dereference it.
  if (!hp || hp->host.empty() || port_of(hp->port) == 0)
    fail(member(path, "address"), "must be host:port with a port 1..65535");
  if (r.server_name.empty()) fail(member(path, "server_name"), "must not be empty");
  return r;
}

Route parse_route(const bj::value& v, const std::string& path,
                  const std::vector<std::string>& gateway_relays) {
  const auto& o = object_at(v, path, {"mapping_id", "protocol", "target_addr", "listen"});
  Route r;
  // p holds the path of the field being checked and has to be set again before each new field, or
  // a message would name the wrong one.
  std::string p = member(path, "mapping_id");
  if (!json::as_int64(required(o, path, "mapping_id"), r.mapping_id) || r.mapping_id <= 0)
    fail(p, "must be an integer greater than 0");
  p = member(path, "protocol");
  r.protocol = string_at(required(o, path, "protocol"), p);
  if (r.protocol != "tcp" && r.protocol != "udp") fail(p, "must be \"tcp\" or \"udp\"");
  // The gateway refuses a whole snapshot over one bad target, so catch it here.
  p = member(path, "target_addr");
  r.target_addr = string_at(required(o, path, "target_addr"), p);
  auto hp = net::split_host_port(r.target_addr);
  auto ip = hp ? net::parse_ip(hp->host) : std::nullopt;
  // A set ip implies a set hp, so hp->port is reached only when the split succeeded.
  if (!ip || port_of(hp->port) == 0 || !net::is_local_target(*ip))
    fail(p, "must be a private or loopback IP literal and a port 1..65535");
  // Optional: without it the map stays empty and the route's mapping_id appears under no relay in
  // the snapshot.
  if (const bj::value* listen = o.if_contains("listen")) {
    p = member(path, "listen");
    const bj::object* lo = listen->if_object();
    if (!lo) fail(p, "must be an object");
    // The keys here are relay node ids rather than a fixed set of names, so object_at cannot check
    // them. Each one must be among the relays of this gateway, not merely of the deployment.
    for (const auto& kv : *lo) {
      std::string node(kv.key());
      std::string lp = member(p, node);
      check_name(node, lp);
      bool listed = false;
      for (const auto& n : gateway_relays) listed = listed || n == node;
      if (!listed) fail(lp, "names a relay that the gateway does not list");
      std::string addr = string_at(kv.value(), lp);
      // Called only for its check. The map keeps the address as written, and parse computes the
      // canonical form again when it looks for clashes.
      literal_endpoint(addr, lp);
      r.listen[node] = addr;
    }
  }
  return r;
}

// d is still being filled: it holds all relays but only the gateways before this one, which is why
// finding the id in it means a repeat.
GatewayEntry parse_gateway(const bj::value& v, const std::string& path, const Deployment& d) {
  const auto& o = object_at(v, path, {"id", "token_sha256", "relays", "routes"});
  GatewayEntry g;
  std::string p = member(path, "id");
  g.id = string_at(required(o, path, "id"), p);
  if (g.id.empty() || g.id.find(':') != std::string::npos)
    fail(p, "must be non-empty and without ':'");
  check_name(g.id, p);
  if (d.gateway(g.id)) fail(p, "repeats an earlier gateway id");

  p = member(path, "token_sha256");
  std::string hex = string_at(required(o, path, "token_sha256"), p);
  // The length is settled first, so the loop cannot index past the string. Each pair of digits
  // makes one byte: "a7" gives 10 * 16 + 7 = 167. A bad digit ends the loop, and the byte stored
  // from it is dropped with g when fail throws.
  bool ok = hex.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    g.token_sha256[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (!ok) fail(p, "must be 64 hex characters (SHA-256 of the token)");

  if (const bj::value* rv = o.if_contains("relays")) {
    p = member(path, "relays");
    const auto& a = array_at(*rv, p);
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string ep = element(p, i);
      std::string node = string_at(a[i], ep);
      check_name(node, ep);
      if (!d.relay(node)) fail(ep, "names an unknown relay");
      for (const auto& n : g.relays)
        if (n == node) fail(ep, "repeats an earlier relay");
      g.relays.push_back(std::move(node));
    }
  }
  // g.relays must be complete by now, because parse_route checks each listen key against it. A
  // gateway without relays can therefore have routes, but none with a listen entry.
  if (const bj::value* rv = o.if_contains("routes")) {
    p = member(path, "routes");
    const auto& a = array_at(*rv, p);
    for (std::size_t i = 0; i < a.size(); ++i) {
      Route r = parse_route(a[i], element(p, i), g.relays);
      // Uniqueness is per gateway: two gateways may both use mapping_id 7.
      for (const auto& earlier : g.routes)
        if (earlier.mapping_id == r.mapping_id)
          fail(member(element(p, i), "mapping_id"), "repeats an earlier mapping_id");
      g.routes.push_back(std::move(r));
    }
  }
  return g;
}

Deployment parse(std::string_view text) {
  // Owns everything the helpers refer to. The Deployment takes copies of its strings, so nothing
  // points here after the return.
  bj::value root;
  if (auto ec = json::parse_exact(text, root)) fail("$", "invalid JSON (" + ec.message() + ")");
  const auto& o = object_at(root, "$", {"lease_seconds", "relays", "gateways"});
  Deployment d;
  // When the key is absent, the default from the struct stays in place.
  if (const bj::value* v = o.if_contains("lease_seconds")) {
    if (!json::as_int64(*v, d.lease_seconds) || d.lease_seconds < 1 || d.lease_seconds > 120)
      fail("$.lease_seconds", "must be an integer 1..120");
  }
  // Read before the gateways whatever their order in the file, since parse_gateway looks up relay
  // ids in d.
  if (const bj::value* v = o.if_contains("relays")) {
    const auto& a = array_at(*v, "$.relays");
    for (std::size_t i = 0; i < a.size(); ++i) {
      RelayNode r = parse_relay(a[i], element("$.relays", i));
      if (d.relay(r.node_id))
        fail(member(element("$.relays", i), "node_id"), "repeats an earlier node_id");
      d.relays.push_back(std::move(r));
    }
  }
  if (const bj::value* v = o.if_contains("gateways")) {
    const auto& a = array_at(*v, "$.gateways");
    for (std::size_t i = 0; i < a.size(); ++i)
      d.gateways.push_back(parse_gateway(a[i], element("$.gateways", i), d));
  }

  // A relay has one listener per address and protocol, whichever gateway asks for it.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> taken;
  for (std::size_t gi = 0; gi < d.gateways.size(); ++gi) {
    const auto& g = d.gateways[gi];
    for (std::size_t ri = 0; ri < g.routes.size(); ++ri) {
      const auto& r = g.routes[ri];
      for (const auto& [node, addr] : r.listen) {
        // Rebuilds the path that parse_route used, for example
        // "$.gateways[0].routes[1].listen.r1".
        std::string path = member(
            member(element(member(element("$.gateways", gi), "routes"), ri), "listen"), node);
        auto key = std::make_tuple(node, literal_endpoint(addr, path), r.protocol);
        // emplace leaves an existing entry alone, so on a clash it->second is still the path of
        // the earlier claim and the message can name both places.
        auto [it, fresh] = taken.emplace(key, path);
        if (!fresh) fail(path, "uses the same relay listener as " + it->second);
      }
    }
  }
  return d;
}

}  // namespace

// A linear search that hands out a pointer into the vector. Adding or removing gateways can
// invalidate it, so it must not outlive a change to the list.
const GatewayEntry* Deployment::gateway(std::string_view id) const {
  for (const auto& g : gateways)
    if (g.id == id) return &g;
  return nullptr;
}

const RelayNode* Deployment::relay(std::string_view node_id) const {
  for (const auto& r : relays)
    if (r.node_id == node_id) return &r;
  return nullptr;
}

namespace {
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}
}  // namespace

// Both sides are 32-byte digests, so the comparison covers the same number of bytes whatever the
// length of the presented token. CRYPTO_memcmp returns 0 when they are equal.
bool tokenMatches(const GatewayEntry& g, std::string_view token) {
  auto h = sha256(token);
  return CRYPTO_memcmp(h.data(), g.token_sha256.data(), h.size()) == 0;
}

std::string tokenHash(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first, so byte 0xa7 becomes "a7", the order in which parse_gateway
  // reads the digits back.
  for (unsigned char b : sha256(token)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<Deployment> parseDeployment(std::string_view text, std::string& error) {
  try {
    return parse(text);
  } catch (const Invalid& e) {
    error = e.message;
  } catch (const std::exception&) {
    error = "$: cannot be read";
  }
  return std::nullopt;
}

std::optional<Deployment> loadDeployment(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  // An empty file sets the fail bit on buf, not on in, so it goes on to the parser as empty text
  // instead of being reported as unreadable.
  if (in) buf << in.rdbuf();
  std::string text = std::move(buf).str();
  if (!in || in.bad()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  if (text.size() > kFileLimit) {
    error = path + ": larger than 16 MiB";
    return std::nullopt;
  }
  auto d = parseDeployment(text, error);
  // Puts the file name before the JSON path, as in "d.json: $.gateways: must be an array".
  if (!d) error = path + ": " + error;
  return d;
}

// Only this gateway's own routes and relays go in. Its token hash and the public listen addresses
// are left out; of the latter, a gateway sees only which mapping_ids each relay carries.
std::string snapshotFor(const Deployment& d, const GatewayEntry& g) {
  bj::array routes;
  for (const auto& r : g.routes)
    routes.push_back(bj::object{
        {"mapping_id", r.mapping_id}, {"protocol", r.protocol}, {"target_addr", r.target_addr}});
  bj::array relays;
  for (const auto& node : g.relays) {
    const RelayNode* n = d.relay(node);
    // Parsing refuses unknown relays, so this matters only for a Deployment filled in some other
    // way; such a relay is left out rather than dereferenced as null.
    if (!n) continue;
    bj::array ids;
    // With routes 1 and 2, of which only 2 has a listen entry for this relay, ids is [2]. A relay
    // that no route uses is still listed, with an empty array.
    for (const auto& r : g.routes)
      if (r.listen.count(node)) ids.push_back(r.mapping_id);
    relays.push_back(bj::object{{"node_id", n->node_id},
                                {"address", n->address},
                                {"server_name", n->server_name},
                                {"mapping_ids", std::move(ids)}});
  }
  bj::object doc{{"gateway_id", g.id},
                 {"lease_seconds", d.lease_seconds},
                 {"routes", std::move(routes)},
                 {"relays", std::move(relays)}};
  return bj::serialize(doc);
}

}  // namespace tw::control
