/*
 * Tests how deployment text is parsed and checked, how tokens are matched and what snapshot a
 * gateway gets. Most cases start from one valid document, base_text(), change a parsed copy
 * through the small accessors, serialize it and parse it again. One table lists changes that must
 * be refused with an exact message, another lists changes that must pass. The messages carry
 * positions such as $.gateways[0].routes[2], so reordering the base document breaks many
 * expectations.
 */
#include "control/deployment.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include "testing/pki.hpp"

namespace tw::control {
namespace {

namespace bj = boost::json;

// Hash of gw-1's token. The base document, the matching test and the test that errors hide the
// hash all use it.
const std::string kHash1 = tokenHash("secret-1");

std::string base_text() {
  return R"({
    "lease_seconds": 45,
    "relays": [
      {"node_id": "relay-1", "address": "127.0.0.1:7443", "server_name": "localhost"},
      {"node_id": "relay-2", "address": "relay.example:443", "server_name": "relay.example"}
    ],
    "gateways": [
      {"id": "gw-1", "token_sha256": ")" +
         kHash1 + R"(", "relays": ["relay-1", "relay-2"],
       "routes": [
         {"mapping_id": 1, "protocol": "tcp", "target_addr": "127.0.0.1:8080",
          "listen": {"relay-1": "127.0.0.1:18080", "relay-2": "[::1]:18080"}},
         {"mapping_id": 2, "protocol": "udp", "target_addr": "[fd00::5]:53",
          "listen": {"relay-1": "127.0.0.1:18080"}},
         {"mapping_id": 3, "protocol": "tcp", "target_addr": "10.1.2.3:22"}
       ]},
      {"id": "gw-2", "token_sha256": ")" +
         tokenHash("secret-2") + R"("}
    ]
  })";
}

// Parses anew on each call, so a change made by one case cannot leak into the next.
bj::value base() {
  return bj::parse(base_text());
}
// Index 0, the default, is gw-1. The at() calls throw when a key or index is missing, so a case
// that no longer fits the base document fails instead of changing nothing.
bj::object& gw(bj::value& v, std::size_t i = 0) {
  return v.at("gateways").at(i).as_object();
}
// Reaches gw-1's routes only, counted from zero: route(v, 2) is mapping 3.
bj::object& route(bj::value& v, std::size_t i) {
  return gw(v).at("routes").at(i).as_object();
}
// Relay names are also used in gw-1's "relays" and in the "listen" objects, so a case that renames
// relay-2 and must still parse has to change those places too.
bj::object& relay(bj::value& v, std::size_t i) {
  return v.at("relays").at(i).as_object();
}

TEST(Deployment, ParsesTheFullDocument) {
  std::string error;
  auto d = parseDeployment(base_text(), error);
  // An assertion, not an expectation, because the lines below dereference d.
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->lease_seconds, 45);
  ASSERT_EQ(d->relays.size(), 2u);
  EXPECT_EQ(d->relay("relay-2")->address, "relay.example:443");
  EXPECT_EQ(d->relay("relay-3"), nullptr);
  const GatewayEntry* g = d->gateway("gw-1");
  ASSERT_NE(g, nullptr);
  // Gateway ids are compared with regard to case.
  EXPECT_EQ(d->gateway("GW-1"), nullptr);
  ASSERT_EQ(g->routes.size(), 3u);
  EXPECT_EQ(g->routes[1].protocol, "udp");
  EXPECT_EQ(g->routes[1].target_addr, "[fd00::5]:53");
  EXPECT_EQ(g->routes[0].listen.at("relay-2"), "[::1]:18080");
  // A missing "listen" gives an empty map, and a missing "relays", as for gw-2 below, an empty
  // list. Neither is an error.
  EXPECT_TRUE(g->routes[2].listen.empty());
  EXPECT_TRUE(d->gateway("gw-2")->relays.empty());
}

// No top-level key is required, and the lease is 30 seconds when the document does not set it.
TEST(Deployment, LeaseDefaultsAndEmptyDocument) {
  std::string error;
  auto d = parseDeployment("{}", error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->lease_seconds, 30);
  EXPECT_TRUE(d->gateways.empty());
}

TEST(Deployment, TokenHashAndMatch) {
  // Known SHA-256 of "abc".
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string error;
  auto v = base();
  // Upper-case hex is the same hash.
  std::string upper = kHash1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // From here on the document holds the upper-case form, while the token still has to match it.
  gw(v)["token_sha256"] = upper;
  auto d = parseDeployment(bj::serialize(v), error);
  ASSERT_TRUE(d) << error;
  const auto& g = *d->gateway("gw-1");
  EXPECT_TRUE(tokenMatches(g, "secret-1"));
  // The wrong tokens are near misses: empty, another gateway's, a trailing space, another case.
  // The last is the stored hash itself, so knowing the hash from the file must not be enough to
  // authenticate.
  for (std::string_view wrong : {"", "secret-2", "secret-1 ", "Secret-1", kHash1.c_str()})
    EXPECT_FALSE(tokenMatches(g, wrong)) << wrong;
}

// One refused document. The name only labels a failure in the test output.
struct Invalid {
  const char* name;
  // Turns a fresh base() into the refused document, in place.
  std::function<void(bj::value&)> mutate;
  const char* error;  // the whole message, which names the JSON path
};

// The whole message is compared, so a case also fails if the document is refused for a reason
// other than the intended one. A case must therefore break one rule only, or at least break the
// intended rule first.
TEST(Deployment, RejectsInvalidDocumentsNamingThePath) {
  // Limits are tested from both sides together with AcceptsEdgeValues: a lease of 0 or 121 fails
  // here while 1 and 120 pass there, and a node id of 129 bytes fails while 128 passes. The
  // mapping id 1e3 is a whole number in value, but as a JSON double it is still refused.
  const Invalid cases[] = {
      {"not an object", [](bj::value& v) { v = bj::array{}; }, "$: must be an object"},
      {"unknown top key", [](bj::value& v) { v.as_object()["lease"] = 3; }, "$.lease: unknown key"},
      {"lease 0", [](bj::value& v) { v.as_object()["lease_seconds"] = 0; },
       "$.lease_seconds: must be an integer 1..120"},
      {"lease 121", [](bj::value& v) { v.as_object()["lease_seconds"] = 121; },
       "$.lease_seconds: must be an integer 1..120"},
      {"lease fraction", [](bj::value& v) { v.as_object()["lease_seconds"] = 30.5; },
       "$.lease_seconds: must be an integer 1..120"},
      {"lease string", [](bj::value& v) { v.as_object()["lease_seconds"] = "30"; },
       "$.lease_seconds: must be an integer 1..120"},
      {"relays not array", [](bj::value& v) { v.as_object()["relays"] = bj::object{}; },
       "$.relays: must be an array"},
      {"relay unknown key", [](bj::value& v) { relay(v, 1)["nodeid"] = "x"; },
       "$.relays[1].nodeid: unknown key"},
      {"relay missing address", [](bj::value& v) { relay(v, 0).erase("address"); },
       "$.relays[0].address: missing"},
      {"relay empty node id", [](bj::value& v) { relay(v, 0)["node_id"] = ""; },
       "$.relays[0].node_id: must be 1 to 128 bytes"},
      {"relay node id 129 bytes",
       [](bj::value& v) { relay(v, 0)["node_id"] = std::string(129, 'n'); },
       "$.relays[0].node_id: must be 1 to 128 bytes"},
      {"relay duplicate node", [](bj::value& v) { relay(v, 1)["node_id"] = "relay-1"; },
       "$.relays[1].node_id: repeats an earlier node_id"},
      {"relay port 0", [](bj::value& v) { relay(v, 0)["address"] = "127.0.0.1:0"; },
       "$.relays[0].address: must be host:port with a port 1..65535"},
      {"relay port 65536", [](bj::value& v) { relay(v, 0)["address"] = "h:65536"; },
       "$.relays[0].address: must be host:port with a port 1..65535"},
      {"relay no host", [](bj::value& v) { relay(v, 0)["address"] = ":443"; },
       "$.relays[0].address: must be host:port with a port 1..65535"},
      {"relay no port", [](bj::value& v) { relay(v, 0)["address"] = "relay.example"; },
       "$.relays[0].address: must be host:port with a port 1..65535"},
      {"relay empty server name", [](bj::value& v) { relay(v, 0)["server_name"] = ""; },
       "$.relays[0].server_name: must not be empty"},
      {"relay number server name", [](bj::value& v) { relay(v, 0)["server_name"] = 1; },
       "$.relays[0].server_name: must be a string"},
      {"clear token", [](bj::value& v) { gw(v)["token"] = "secret-1"; },
       "$.gateways[0].token: clear tokens are not accepted; use token_sha256"},
      {"missing hash", [](bj::value& v) { gw(v).erase("token_sha256"); },
       "$.gateways[0].token_sha256: missing"},
      {"short hash", [](bj::value& v) { gw(v)["token_sha256"] = kHash1.substr(1); },
       "$.gateways[0].token_sha256: must be 64 hex characters (SHA-256 of the token)"},
      {"non-hex hash", [](bj::value& v) { gw(v)["token_sha256"] = "g" + kHash1.substr(1); },
       "$.gateways[0].token_sha256: must be 64 hex characters (SHA-256 of the token)"},
      {"gateway empty id", [](bj::value& v) { gw(v)["id"] = ""; },
       "$.gateways[0].id: must be non-empty and without ':'"},
      {"gateway id with colon", [](bj::value& v) { gw(v)["id"] = "gw:1"; },
       "$.gateways[0].id: must be non-empty and without ':'"},
      {"gateway duplicate id", [](bj::value& v) { gw(v, 1)["id"] = "gw-1"; },
       "$.gateways[1].id: repeats an earlier gateway id"},
      {"gateway unknown relay", [](bj::value& v) { gw(v)["relays"].as_array()[1] = "relay-9"; },
       "$.gateways[0].relays[1]: names an unknown relay"},
      {"gateway relay twice", [](bj::value& v) { gw(v)["relays"].as_array()[1] = "relay-1"; },
       "$.gateways[0].relays[1]: repeats an earlier relay"},
      {"route unknown key", [](bj::value& v) { route(v, 2)["target"] = "x"; },
       "$.gateways[0].routes[2].target: unknown key"},
      {"route mapping id 0", [](bj::value& v) { route(v, 0)["mapping_id"] = 0; },
       "$.gateways[0].routes[0].mapping_id: must be an integer greater than 0"},
      {"route mapping id negative", [](bj::value& v) { route(v, 0)["mapping_id"] = -4; },
       "$.gateways[0].routes[0].mapping_id: must be an integer greater than 0"},
      {"route mapping id exponent", [](bj::value& v) { route(v, 0)["mapping_id"] = 1e3; },
       "$.gateways[0].routes[0].mapping_id: must be an integer greater than 0"},
      {"route duplicate mapping", [](bj::value& v) { route(v, 2)["mapping_id"] = 1; },
       "$.gateways[0].routes[2].mapping_id: repeats an earlier mapping_id"},
      {"route protocol upper case", [](bj::value& v) { route(v, 0)["protocol"] = "TCP"; },
       "$.gateways[0].routes[0].protocol: must be \"tcp\" or \"udp\""},
      {"route missing target", [](bj::value& v) { route(v, 0).erase("target_addr"); },
       "$.gateways[0].routes[0].target_addr: missing"},
      {"route host name target", [](bj::value& v) { route(v, 0)["target_addr"] = "localhost:80"; },
       "$.gateways[0].routes[0].target_addr: must be a private or loopback IP literal and a port "
       "1..65535"},
      {"route public target", [](bj::value& v) { route(v, 0)["target_addr"] = "8.8.8.8:53"; },
       "$.gateways[0].routes[0].target_addr: must be a private or loopback IP literal and a port "
       "1..65535"},
      {"route unbracketed v6", [](bj::value& v) { route(v, 0)["target_addr"] = "fd00::5:53"; },
       "$.gateways[0].routes[0].target_addr: must be a private or loopback IP literal and a port "
       "1..65535"},
      {"route no port", [](bj::value& v) { route(v, 0)["target_addr"] = "10.0.0.1"; },
       "$.gateways[0].routes[0].target_addr: must be a private or loopback IP literal and a port "
       "1..65535"},
      {"listen not object", [](bj::value& v) { route(v, 0)["listen"] = "127.0.0.1:1"; },
       "$.gateways[0].routes[0].listen: must be an object"},
      {"listen relay not listed",
       [](bj::value& v) { route(v, 0)["listen"].as_object()["relay-3"] = "127.0.0.1:1"; },
       "$.gateways[0].routes[0].listen.relay-3: names a relay that the gateway does not list"},
      {"listen host name",
       [](bj::value& v) { route(v, 0)["listen"].as_object()["relay-1"] = "localhost:1"; },
       "$.gateways[0].routes[0].listen.relay-1: must be a literal IP host and a port 1..65535"},
      {"listen clash same gateway",
       [](bj::value& v) {
         // Mapping 3 is tcp like mapping 1 and now has the same address on relay-1, so the two
         // clash. The message is placed at the later route and names the earlier one. Mapping 2
         // has that address too, but as udp.
         route(v, 2)["listen"] = bj::object{{"relay-1", "127.0.0.1:18080"}};
       },
       "$.gateways[0].routes[2].listen.relay-1: uses the same relay listener as "
       "$.gateways[0].routes[0].listen.relay-1"},
      {"listen clash across gateways, written differently",
       [](bj::value& v) {
         // gw-2 has to list relay-2 first; otherwise the case would stop at the rule that a
         // listener's relay must be listed.
         gw(v, 1)["relays"] = bj::array{"relay-2"};
         // [0:0::1] and gw-1's [::1] are the same address, so the clash is found only if addresses
         // are compared by value, not as text. Mapping id 1 is used by gw-1 as well and draws no
         // complaint: ids must be unique within a gateway, not across them.
         gw(v, 1)["routes"] =
             bj::array{bj::object{{"mapping_id", 1},
                                  {"protocol", "tcp"},
                                  {"target_addr", "127.0.0.1:1"},
                                  {"listen", bj::object{{"relay-2", "[0:0::1]:18080"}}}}};
       },
       "$.gateways[1].routes[0].listen.relay-2: uses the same relay listener as "
       "$.gateways[0].routes[0].listen.relay-2"},
      {"control characters in a key are not echoed",
       [](bj::value& v) { v.as_object()["a\nb"] = 1; }, "$.a?b: unknown key"},
      // Ids and names end up in log lines: a line break in one would split the line.
      {"gateway id with a line break", [](bj::value& v) { gw(v, 1)["id"] = "gw-2\nforged"; },
       "$.gateways[1].id: must not contain control characters"},
      {"node id with a carriage return", [](bj::value& v) { relay(v, 1)["node_id"] = "relay\r2"; },
       "$.relays[1].node_id: must not contain control characters"},
      {"server name with an escape", [](bj::value& v) { relay(v, 0)["server_name"] = "a\x1b[2J"; },
       "$.relays[0].server_name: must not contain control characters"},
      {"server name with a NUL",
       [](bj::value& v) { relay(v, 0)["server_name"] = std::string("local\0host", 10); },
       "$.relays[0].server_name: must not contain control characters"},
      {"address with DEL", [](bj::value& v) { relay(v, 1)["address"] = "relay\x7f.example:443"; },
       "$.relays[1].address: must not contain control characters"},
      {"gateway id with a C1 control", [](bj::value& v) { gw(v)["id"] = "gw\u0085x"; },
       "$.gateways[0].id: must not contain control characters"},
      {"gateway id with a line separator", [](bj::value& v) { gw(v)["id"] = "gw\u2028x"; },
       "$.gateways[0].id: must not contain control characters"},
      {"relay a gateway names, with a tab",
       [](bj::value& v) { gw(v)["relays"].as_array()[1] = "relay-2\t"; },
       "$.gateways[0].relays[1]: must not contain control characters"},
      {"listen relay with a line break",
       [](bj::value& v) {
         // The path in the message shows "?" where the key has its line break. The control
         // character is reported, not the fact that no listed relay has this name.
         route(v, 2)["listen"] = bj::object{{"relay-1\n", "127.0.0.1:1"}};
       },
       "$.gateways[0].routes[2].listen.relay-1?: must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto v = base();
    c.mutate(v);
    // Declared inside the loop, so a message left by the previous case cannot satisfy this one.
    std::string error;
    // Serializing escapes control characters, so those cases reach the parser as valid JSON and
    // test the checks on names rather than the JSON syntax.
    EXPECT_FALSE(parseDeployment(bj::serialize(v), error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The other side of the refusal table: values at a limit, or close to a forbidden combination,
// that must parse. Only success is checked, not the resulting fields.
TEST(Deployment, AcceptsEdgeValues) {
  const std::pair<const char*, std::function<void(bj::value&)>> cases[] = {
      {"lease 1", [](bj::value& v) { v.as_object()["lease_seconds"] = 1; }},
      {"lease 120", [](bj::value& v) { v.as_object()["lease_seconds"] = 120; }},
      {"node id 128 bytes",
       [](bj::value& v) {
         // The new name must appear in the relay and in gw-1's list alike. The listener of mapping
         // 1 under the old name is then removed, because it would name a relay that the gateway no
         // longer lists.
         relay(v, 1)["node_id"] = std::string(128, 'n');
         gw(v)["relays"].as_array()[1] = std::string(128, 'n');
         route(v, 0)["listen"].as_object().erase("relay-2");
       }},
      {"same listener, other protocol",
       [](bj::value& v) {
         // Mapping 3 takes the listener of mapping 1 but as udp, so the protocol alone keeps them
         // apart.
         route(v, 2)["listen"] = bj::object{{"relay-1", "127.0.0.1:18080"}};
         route(v, 2)["protocol"] = "udp";
         // Mapping 2 is udp on this same listener; without emptying its "listen" it would clash
         // with mapping 3.
         route(v, 1)["listen"] = bj::object{};
       }},
      {"same listener address, other relay",
       [](bj::value& v) {
         // Mapping 1 uses this address and protocol on relay-1. Listeners on different relays
         // never meet, so the same address on relay-2 is free.
         route(v, 2)["listen"] = bj::object{{"relay-2", "127.0.0.1:18080"}};
       }},
      {"public listener",
       [](bj::value& v) {
         route(v, 2)["listen"] = bj::object{{"relay-1", "0.0.0.0:443"}};
       }},
      {"mapped v4 target",
       [](bj::value& v) { route(v, 0)["target_addr"] = "[::ffff:10.0.0.1]:53"; }},
      {"names beyond ASCII",
       [](bj::value& v) {
         // Letters and symbols beyond ASCII are fine in names; the refusal table shows that U+0085
         // and U+2028 are not. Nothing else in the document refers to gw-2's id, so it can be
         // changed alone.
         gw(v, 1)["id"] = "passerelle-\u00e9t\u00e9 \u2603";
         relay(v, 1)["server_name"] = "r\u00e9lais.example";
       }},
  };
  for (const auto& [name, mutate] : cases) {
    auto v = base();
    mutate(v);
    std::string error;
    // The message is printed as well, since an unexpected refusal is hard to explain from the name
    // alone.
    EXPECT_TRUE(parseDeployment(bj::serialize(v), error)) << name << ": " << error;
  }
}

TEST(Deployment, BrokenTextAndFiles) {
  std::string error;
  // Covers an empty text, an unclosed object, a second document after the first, a cut-off literal
  // and a misplaced bracket. "{} {}" shows that text after a complete document is an error, not
  // ignored.
  for (std::string_view text : {"", "{", "{} {}", "nul", "{\"relays\": [}"}) {
    EXPECT_FALSE(parseDeployment(text, error)) << text;
    // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(error.rfind("$: invalid JSON", 0), 0u) << error;
  }
  testing::TempDir dir;
  auto good = dir.write("d.json", base_text());
  EXPECT_TRUE(loadDeployment(good.string(), error)) << error;
  auto bad = dir.write("bad.json", R"({"lease_seconds": 0})");
  EXPECT_FALSE(loadDeployment(bad.string(), error));
  // Loading from a file puts the path before the parser's own message, so a log line tells both
  // which file and which key is wrong.
  EXPECT_EQ(error, bad.string() + ": $.lease_seconds: must be an integer 1..120");
  EXPECT_FALSE(loadDeployment((dir.path() / "missing.json").string(), error));
  // A file that cannot be read has no JSON position, so only its path precedes the reason.
  EXPECT_EQ(error, (dir.path() / "missing.json").string() + ": cannot be read");
}

TEST(Deployment, ErrorsNeverCarryTheHash) {
  auto v = base();
  // One digit too many makes 65 characters, which the length rule refuses while the text still
  // contains the full hash.
  gw(v)["token_sha256"] = kHash1 + "0";
  std::string error;
  EXPECT_FALSE(parseDeployment(bj::serialize(v), error));
  // Searching for the first 16 characters also catches a message that quotes the hash in shortened
  // form.
  EXPECT_EQ(error.find(kHash1.substr(0, 16)), std::string::npos) << error;
}

// Compares the exact text, so the order of keys is part of what is tested.
TEST(Deployment, SnapshotForAGateway) {
  std::string error;
  auto d = parseDeployment(base_text(), error);
  ASSERT_TRUE(d) << error;
  // Listener addresses are not sent to the gateway. Each relay instead lists the mappings that
  // listen on it: relay-1 has 1 and 2, relay-2 only 1. Mapping 3 listens nowhere, so it appears
  // under "routes" but in neither "mapping_ids" list.
  EXPECT_EQ(
      snapshotFor(*d, *d->gateway("gw-1")),
      R"({"gateway_id":"gw-1","lease_seconds":45,"routes":[)"
      R"({"mapping_id":1,"protocol":"tcp","target_addr":"127.0.0.1:8080"},)"
      R"({"mapping_id":2,"protocol":"udp","target_addr":"[fd00::5]:53"},)"
      R"({"mapping_id":3,"protocol":"tcp","target_addr":"10.1.2.3:22"}],"relays":[)"
      R"({"node_id":"relay-1","address":"127.0.0.1:7443","server_name":"localhost","mapping_ids":[1,2]},)"
      R"({"node_id":"relay-2","address":"relay.example:443","server_name":"relay.example","mapping_ids":[1]}]})");
  // A gateway without routes or relays gets empty arrays, not missing keys, and sees nothing of
  // gw-1's entries.
  EXPECT_EQ(snapshotFor(*d, *d->gateway("gw-2")),
            R"({"gateway_id":"gw-2","lease_seconds":45,"routes":[],"relays":[]})");
}

}  // namespace
}  // namespace tw::control
