/*
 * Calls the router's `handle` directly with hand-built requests and a `State`, so no socket, TLS
 * session or real clock takes part. Helpers parse a fixed two-gateway deployment and build the
 * message, peer flag and time; the tests then check the response and what `handle` left in the
 * state. That state outlives a call: a recorded heartbeat shows in later status answers, and a
 * fault setting alters later gateway answers. The table tests therefore make a new state for each
 * case, while the heartbeat and fault switch tests keep one and depend on the order of their
 * calls.
 */
#include "control/router.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tw::control {
namespace {

namespace bj = boost::json;

// The hashes are computed from the sample tokens, so the two cannot drift apart. The second id
// holds `<`, `&` and `>` to exercise escaping, and that gateway lists neither relays nor routes,
// so the parser has to accept their absence.
const std::string kDeployment = R"({
  "lease_seconds": 20,
  "relays": [{"node_id": "relay-1", "address": "127.0.0.1:7443", "server_name": "localhost"}],
  "gateways": [
    {"id": "gw-1", "token_sha256": ")" +
                                tokenHash("token-1") +
                                R"(", "relays": ["relay-1"],
     "routes": [{"mapping_id": 7, "protocol": "tcp", "target_addr": "127.0.0.1:8080",
                 "listen": {"relay-1": "127.0.0.1:18080"}}]},
    {"id": "<gw&2>", "token_sha256": ")" +
                                tokenHash("token-2") +
                                R"("}
  ]})";

State make_state(bool fault_switch = false) {
  std::string error;
  auto d = parseDeployment(kDeployment, error);
  EXPECT_TRUE(d) << error;
  State s;
  s.deployment = std::make_shared<const Deployment>(std::move(*d));
  s.fault_switch = fault_switch;
  return s;
}

// An empty `auth` leaves the Authorization header out altogether rather than sending an empty one;
// the "missing header" case relies on this.
Request request(http::verb method, std::string target, std::string auth = "", std::string body = "",
                bool loopback = true) {
  Request r;
  r.message.method(method);
  r.message.target(target);
  // Beast writes versions as major times ten plus minor: 11 is HTTP/1.1, and the 10 used further
  // down is HTTP/1.0.
  r.message.version(11);
  if (!auth.empty()) r.message.set(http::field::authorization, auth);
  r.message.body() = std::move(body);
  // Has to follow the method and the body, since it derives the Content-Length header from them.
  r.message.prepare_payload();
  r.loopback_peer = loopback;
  // Fixed, so that the heartbeat test can compare the printed time as an exact string.
  r.now = Clock::time_point(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z
  return r;
}

const std::string kHeartbeat =
    R"({"active_streams":3,"bytes_in":100,"bytes_out":200,"status":"online",)"
    R"("tunnel_node_ids":["relay-1"],"tunnel_online":true})";

TEST(Router, AuthenticatesBothGatewayEndpoints) {
  struct Case {
    const char* name;
    std::string auth;
    unsigned want;
  };
  const Case cases[] = {
      {"valid", "Bearer gw-1:token-1", 200},
      {"scheme in any case", "bearer gw-1:token-1", 200},
      {"other gateway's token", "Bearer gw-1:token-2", 401},
      {"wrong token", "Bearer gw-1:token-x", 401},
      {"empty token", "Bearer gw-1:", 401},
      {"unknown id", "Bearer gw-9:token-1", 401},
      {"id in other case", "Bearer GW-1:token-1", 401},
      {"no colon", "Bearer gw-1token-1", 401},
      {"basic scheme", "Basic gw-1:token-1", 401},
      {"no scheme", "gw-1:token-1", 401},
      {"missing header", "", 401},
      {"two spaces after the scheme", "Bearer  gw-1:token-1", 401},
  };
  // Credentials split into id and token at the colon. "gw-1:token-2" pairs a known id with a token
  // that is valid only for the other gateway, so the token must be checked against the named
  // gateway and not against the whole list.
  for (const auto& c : cases) {
    // The braced list needs both tuples to have one type, hence `c_str()`: it makes the body a
    // `const char*`, as the empty literal is.
    for (auto [verb, target, body] :
         {std::tuple{http::verb::get, "/v1/gateway/config", ""},
          std::tuple{http::verb::post, "/v1/gateway/heartbeat", kHeartbeat.c_str()}}) {
      State s = make_state();
      Response res = handle(request(verb, target, c.auth, body), s);
      EXPECT_EQ(res.message.result_int(), c.want) << c.name << " " << target;
      if (c.want == 401) {
        // Same answer whatever was wrong, and nothing recorded.
        EXPECT_EQ(res.message.body(), R"({"error":"unauthorized"})") << c.name;
        EXPECT_EQ(res.message[http::field::www_authenticate], "Bearer");
        EXPECT_TRUE(s.seen.empty()) << c.name;
      }
    }
  }
}

TEST(Router, ServesTheCallersSnapshot) {
  State s = make_state();
  // The query string must not affect which path is matched.
  Response res =
      handle(request(http::verb::get, "/v1/gateway/config?x=1", "Bearer gw-1:token-1"), s);
  ASSERT_EQ(res.message.result_int(), 200u);
  EXPECT_EQ(res.message[http::field::content_type], "application/json");
  // Compares with `snapshotFor` itself, so this checks which gateway's snapshot is chosen and that
  // it is sent unaltered, not what a snapshot contains.
  EXPECT_EQ(res.message.body(), snapshotFor(*s.deployment, *s.deployment->gateway("gw-1")));
  EXPECT_TRUE(s.seen.at("gw-1").snapshot_at);
  res = handle(request(http::verb::get, "/v1/gateway/config", "Bearer <gw&2>:token-2"), s);
  EXPECT_EQ(bj::parse(res.message.body()).at("gateway_id"), "<gw&2>");
}

TEST(Router, RecordsHeartbeatsAndShowsThem) {
  State s = make_state();
  // The status and node ids carry markup to follow through both outputs, and `future_key` shows
  // that an unknown key does not get a heartbeat refused.
  Request hb = request(http::verb::post, "/v1/gateway/heartbeat", "Bearer <gw&2>:token-2",
                       R"({"active_streams":3,"bytes_in":100,"bytes_out":200,)"
                       R"("status":"<b>on</b>","tunnel_node_ids":["r<1>","r&2"],)"
                       R"("tunnel_online":true,"future_key":{}})");
  Response res = handle(hb, s);
  ASSERT_EQ(res.message.result_int(), 200u);
  EXPECT_EQ(res.message.body(), "{}");

  res = handle(request(http::verb::get, "/v1/status"), s);
  ASSERT_EQ(res.message.result_int(), 200u);
  auto doc = bj::parse(res.message.body());
  // Rows follow the deployment's order, and a gateway that has not reported still has one, with a
  // null time.
  EXPECT_EQ(doc.at("gateways").at(0).at("last_heartbeat"), nullptr);
  const auto& row = doc.at("gateways").at(1);
  EXPECT_EQ(row.at("id"), "<gw&2>");
  EXPECT_EQ(row.at("last_heartbeat"), "2027-01-15T08:00:00Z");
  EXPECT_EQ(row.at("status"), "<b>on</b>");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(row.at("tunnel_node_ids"), (bj::array{"r<1>", "r&2"}));
  EXPECT_EQ(row.at("active_streams"), 3);
  EXPECT_EQ(row.at("bytes_in"), 100);
  EXPECT_EQ(row.at("bytes_out"), 200);
  EXPECT_EQ(row.at("tunnel_online"), true);

  res = handle(request(http::verb::get, "/"), s);
  ASSERT_EQ(res.message.result_int(), 200u);
  EXPECT_EQ(res.message[http::field::content_type], "text/html; charset=utf-8");
  const std::string& html = res.message.body();
  EXPECT_NE(html.find("<td>gw-1</td><td>never</td>"), std::string::npos) << html;
  // The JSON above returns the reported text as it came, whereas the page must escape it: `r<1>`
  // becomes `r&lt;1&gt;`. Node ids are joined with a comma and a space.
  EXPECT_NE(html.find("<td>&lt;gw&amp;2&gt;</td><td>2027-01-15T08:00:00Z</td>"
                      "<td>&lt;b&gt;on&lt;/b&gt;</td><td>r&lt;1&gt;, r&amp;2</td>"
                      "<td>3</td><td>100</td><td>200</td>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("token"), std::string::npos);
}

TEST(Router, RejectsBadHeartbeats) {
  // The credential is valid, so each 400 comes from the body alone. "{} x" begins with a complete
  // object, so the parser must also refuse trailing text.
  for (std::string body :
       {"", "[]", "null", R"({"bytes_in":1.5})", R"({"bytes_in":"1"})", R"({"status":1})",
        R"({"tunnel_node_ids":[1]})", R"({"tunnel_online":"yes"})", "{} x"}) {
    State s = make_state();
    Response res =
        handle(request(http::verb::post, "/v1/gateway/heartbeat", "Bearer gw-1:token-1", body), s);
    EXPECT_EQ(res.message.result_int(), 400u) << body;
    EXPECT_TRUE(s.seen.empty()) << body;
  }
}

TEST(Router, PathsMethodsAndPeers) {
  struct Case {
    http::verb verb;
    const char* target;
    bool loopback;
    unsigned want;
  };
  // No case sends a credential, so a POST to the config path shows that the method is checked
  // first: it gives 405, not 401. A trailing slash makes a different path, and HEAD is not served
  // as GET.
  const Case cases[] = {
      {http::verb::get, "/nope", true, 404},
      {http::verb::get, "/v1/gateway/config/", true, 404},
      {http::verb::post, "/v1/gateway/config", true, 405},
      {http::verb::get, "/v1/gateway/heartbeat", true, 405},
      {http::verb::head, "/", true, 405},
      {http::verb::get, "/", false, 403},
      {http::verb::get, "/v1/status", false, 403},
      {http::verb::get, "/v1/status?fmt=x", true, 200},
      // Without --fault-switch the endpoint does not exist, for anyone.
      {http::verb::post, "/v1/fault", true, 404},
      {http::verb::post, "/v1/fault", false, 404},
  };
  for (const auto& c : cases) {
    State s = make_state();
    Response res = handle(request(c.verb, c.target, "", "", c.loopback), s);
    EXPECT_EQ(res.message.result_int(), c.want) << c.target;
  }
}

// Adds the JSON content type that the endpoint insists on. `request` leaves it out so that the web
// page test can supply its own headers.
Request fault_request(std::string body, bool loopback = true) {
  Request r = request(http::verb::post, "/v1/fault", "", std::move(body), loopback);
  r.message.set(http::field::content_type, "application/json");
  return r;
}

TEST(Router, FaultSwitch) {
  State s = make_state(true);
  auto fault = [&](std::string body, bool loopback = true) {
    return handle(fault_request(std::move(body), loopback), s);
  };
  auto config = [&] {
    return handle(request(http::verb::get, "/v1/gateway/config", "Bearer gw-1:token-1"), s);
  };

  // The body is acceptable, so only the peer's address can cause the refusal; the config call
  // after it shows that nothing was set.
  EXPECT_EQ(fault(R"({"status":500})", false).message.result_int(), 403u);
  EXPECT_EQ(config().message.result_int(), 200u);

  // 99, 600 and 120001 probe the outer ends of the ranges, while 204, 503 and 15000 are taken
  // below. Unlike in a heartbeat, an unknown key such as the misspelt `stal` is an error.
  for (std::string bad :
       {R"({"status":99})", R"({"status":600})", R"({"stall_ms":-1})", R"({"stall_ms":120001})",
        R"({"status":"500"})", R"({"stal":1})", "[]", ""}) {
    EXPECT_EQ(fault(bad).message.result_int(), 400u) << bad;
  }

  Response r = fault(R"({"status":503})");
  EXPECT_EQ(r.message.result_int(), 200u);
  EXPECT_EQ(r.message.body(), R"({"status":503,"stall_ms":0})");
  // Every gateway request gets the drill status, before any credential check.
  EXPECT_EQ(config().message.result_int(), 503u);
  EXPECT_EQ(handle(request(http::verb::post, "/v1/gateway/heartbeat", "Bearer x:y", "{}"), s)
                .message.result_int(),
            503u);
  // The status page is not part of the drill.
  EXPECT_EQ(handle(request(http::verb::get, "/v1/status"), s).message.result_int(), 200u);

  // Statuses that must not carry a body.
  fault(R"({"status":204})");
  r = config();
  EXPECT_EQ(r.message.result_int(), 204u);
  EXPECT_TRUE(r.message.body().empty());

  // Each post replaces the whole setting rather than merging into it: this one names no status, so
  // the earlier 204 is gone and the config answer is 200 again.
  fault(R"({"stall_ms":15000})");
  r = config();
  EXPECT_EQ(r.message.result_int(), 200u);
  // `handle` does not wait itself; it returns the delay in the response for its caller to apply.
  EXPECT_EQ(r.stall, std::chrono::milliseconds(15000));

  fault(R"({"status":500,"stall_ms":20})");
  r = config();
  EXPECT_EQ(r.message.result_int(), 500u);
  EXPECT_EQ(r.stall, std::chrono::milliseconds(20));

  // By the same rule, an empty object clears both the status and the stall.
  fault("{}");
  r = config();
  EXPECT_EQ(r.message.result_int(), 200u);
  EXPECT_EQ(r.stall, std::chrono::milliseconds(0));
}

// Any page in a browser on this host can post to loopback, but only with a form or text type
// unless we allow more (we never do), and always naming its origin.
TEST(Router, FaultSwitchRefusesWhatAWebPageCanSend) {
  struct Case {
    const char* name;
    std::vector<std::pair<http::field, std::string>> headers;
    unsigned want;
  };
  const auto json = std::pair{http::field::content_type, std::string("application/json")};
  // In "two types" the first header alone would pass, so the check has to consider every
  // Content-Type field. An origin of "null" still counts as an origin, and the media type is
  // compared without regard to case or parameters.
  const Case cases[] = {
      {"text", {{http::field::content_type, "text/plain"}}, 415},
      {"form", {{http::field::content_type, "application/x-www-form-urlencoded"}}, 415},
      {"multipart", {{http::field::content_type, "multipart/form-data; boundary=x"}}, 415},
      {"no type", {}, 415},
      {"json-like", {{http::field::content_type, "application/jsonx"}}, 415},
      {"two types", {json, {http::field::content_type, "text/plain"}}, 415},
      {"origin", {json, {http::field::origin, "https://example.com"}}, 403},
      {"opaque origin", {json, {http::field::origin, "null"}}, 403},
      {"json", {json}, 200},
      {"json with parameters",
       {{http::field::content_type, "Application/JSON ; charset=utf-8"}},
       200},
  };
  for (const auto& c : cases) {
    State s = make_state(true);
    Request req = request(http::verb::post, "/v1/fault", "", R"({"status":500})");
    // `insert` appends a field where `set` would replace it, so the "two types" request really
    // carries both.
    for (const auto& [field, value] : c.headers) req.message.insert(field, value);
    EXPECT_EQ(handle(req, s).message.result_int(), c.want) << c.name;
    // A refused request leaves the switch as it was.
    const unsigned config =
        handle(request(http::verb::get, "/v1/gateway/config", "Bearer gw-1:token-1"), s)
            .message.result_int();
    EXPECT_EQ(config, c.want == 200 ? 500u : 200u) << c.name;
  }
}

// Only a valid credential marks a request as authenticated, which is what earns the
// connection the gateway's long limits.
TEST(Router, SaysWhenARequestAuthenticated) {
  State s = make_state();
  EXPECT_TRUE(handle(request(http::verb::get, "/v1/gateway/config", "Bearer gw-1:token-1"), s)
                  .authenticated);
  // The body "[]" is refused with 400, yet the flag is set: it reports the credential, not the
  // outcome of the request.
  EXPECT_TRUE(
      handle(request(http::verb::post, "/v1/gateway/heartbeat", "Bearer gw-1:token-1", "[]"), s)
          .authenticated);
  EXPECT_FALSE(handle(request(http::verb::get, "/v1/gateway/config", "Bearer gw-1:token-2"), s)
                   .authenticated);
  EXPECT_FALSE(handle(request(http::verb::get, "/v1/status"), s).authenticated);
}

TEST(Router, KeepAliveFollowsTheRequest) {
  State s = make_state();
  Request req = request(http::verb::get, "/v1/status");
  EXPECT_TRUE(handle(req, s).message.keep_alive());
  req.message.keep_alive(false);
  EXPECT_FALSE(handle(req, s).message.keep_alive());
  req.message.version(10);
  // Repeated because Beast encodes this per version: 1.1 needs an explicit `Connection: close`,
  // while 1.0 closes unless keep-alive is asked for.
  req.message.keep_alive(false);
  EXPECT_FALSE(handle(req, s).message.keep_alive());
}

}  // namespace
}  // namespace tw::control
