#include "gateway/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "gateway/url.hpp"

namespace tw::gateway {
namespace {

TEST(ProxyEnv, UpperCaseFirstThenLowerCase) {
  struct Case {
    std::map<std::string, std::string> vars;
    ProxyEnv want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:1"}}, {"a:1", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "b:1"}}, {"b:1", "", ""}},
      {{{"https_proxy", "b:1"}}, {"b:1", "", ""}},
      {{{"HTTP_PROXY", "c:1"}, {"http_proxy", "d:1"}, {"no_proxy", "x"}}, {"", "c:1", "x"}},
      {{{"http_proxy", "d:1"}, {"NO_PROXY", "y"}, {"no_proxy", "x"}}, {"", "d:1", "y"}},
      {{}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    auto env = ProxyEnv::from([&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env.https_proxy, c.want.https_proxy);
    EXPECT_EQ(env.http_proxy, c.want.http_proxy);
    EXPECT_EQ(env.no_proxy, c.want.no_proxy);
  }
}

// The decision for a request URL under the given variables: "" for direct, "!" for an
// unusable proxy value, otherwise "host:port" of the proxy (and " auth" when set).
std::string decide(const ProxyEnv& env, const std::string& url) {
  auto u = parse_url(url);
  if (!u) return "bad url";
  auto r = choose_proxy(env, u->scheme, u->host, dial_port(*u));
  if (!r) return "!";
  if (!r->has_value()) return "";
  std::string out = (*r)->host + ":" + (*r)->port;
  if (!(*r)->authorization.empty()) out += " " + (*r)->authorization;
  return out;
}

TEST(ChooseProxy, SchemeSelectsTheVariable) {
  ProxyEnv env{.https_proxy = "http://secure.proxy:3128", .http_proxy = "plain.proxy:8080"};
  EXPECT_EQ(decide(env, "https://control.example.com/v1"), "secure.proxy:3128");
  EXPECT_EQ(decide(env, "http://control.example.com/v1"), "plain.proxy:8080");
  EXPECT_EQ(decide({.http_proxy = "plain.proxy:8080"}, "https://control.example.com"), "");
  EXPECT_EQ(decide({.https_proxy = "secure.proxy:3128"}, "http://control.example.com"), "");
}

TEST(ChooseProxy, LocalhostAndLoopbackAreNeverProxied) {
  ProxyEnv env{.https_proxy = "proxy:3128", .http_proxy = "proxy:3128"};
  for (const char* url : {"https://localhost:8443", "https://LOCALHOST", "http://127.0.0.1:80",
                          "https://127.9.8.7", "https://[::1]:443", "http://[::ffff:127.0.0.1]"})
    EXPECT_EQ(decide(env, url), "") << url;
  // Only loopback: neighbouring and private addresses still go through the proxy.
  for (const char* url : {"https://128.0.0.1", "https://10.0.0.1", "https://[::2]",
                          "https://localhost.example.com"})
    EXPECT_EQ(decide(env, url), "proxy:3128") << url;
}

TEST(ChooseProxy, NoProxyForms) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "https://anything.example.com", true},
      {"example.com", "https://example.com", true},
      {"example.com", "https://api.example.com", true},
      {"example.com", "https://notexample.com", false},
      {".example.com", "https://api.example.com", true},
      {".example.com", "https://example.com", false},
      {"*.example.com", "https://deep.api.example.com", true},
      {"*.example.com", "https://example.com", false},
      {"EXAMPLE.com", "https://Api.Example.COM", true},
      {" other.org , example.com ", "https://example.com", true},
      {"example.com:8443", "https://example.com:8443", true},
      {"example.com:8443", "https://example.com", false},
      {"example.com:443", "https://example.com", true},  // the default port counts
      {"10.1.2.3", "https://10.1.2.3", true},
      {"10.1.2.3", "https://10.1.2.4", false},
      {"10.1.2.3:8443", "https://10.1.2.3:8443", true},
      {"10.1.2.3:8443", "https://10.1.2.3", false},
      {"10.0.0.0/8", "https://10.200.0.1", true},
      {"10.0.0.0/8", "https://11.0.0.1", false},
      {"10.0.0.0/8", "https://[::ffff:10.0.0.9]", true},
      {"fd00::/8", "https://[fd12::1]", true},
      {"fd00::/8", "https://[fe80::1]", false},
      {"2001:db8::1", "https://[2001:db8::1]", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]", true},
      {"10.0.0.0/8", "https://ten.example.com", false},  // ranges match addresses only
      {"", "https://example.com", false},
      {",,", "https://example.com", false},
      {":443", "https://example.com", false},
  };
  for (const auto& c : cases) {
    ProxyEnv env{.https_proxy = "proxy:3128", .no_proxy = c.no_proxy};
    EXPECT_EQ(decide(env, c.url), c.direct ? "" : "proxy:3128")
        << "NO_PROXY=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ChooseProxy, ProxyValueForms) {
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"proxy.corp", "proxy.corp:80"},
      {"http://proxy.corp", "proxy.corp:80"},
      {"HTTP://proxy.corp:8080/", "proxy.corp:8080"},
      {"127.0.0.1:3128", "127.0.0.1:3128"},
      {"http://[::1]:3128", "::1:3128"},
      // user:password, percent-decoded, as Basic credentials.
      {"http://user:p%40ss@proxy.corp:3128", "proxy.corp:3128 Basic dXNlcjpwQHNz"},
      {"user:secret@proxy.corp:3128", "proxy.corp:3128 Basic dXNlcjpzZWNyZXQ="},
      {"http://user@proxy.corp:3128", "proxy.corp:3128 Basic dXNlcjo="},
      {"http://us%zzer:x@proxy.corp", "!"},
      {"https://proxy.corp:3128", "!"},  // TLS to the proxy itself is not supported
      {"socks5://proxy.corp:1080", "!"},
  };
  for (const auto& c : cases) {
    ProxyEnv env{.https_proxy = c.value};
    EXPECT_EQ(decide(env, "https://control.example.com"), c.want) << c.value;
  }
}

TEST(ParseUrl, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"https://h.example/v1/gateway/config", true, "h.example", "", "/v1/gateway/config",
       "h.example"},
      {"HTTPS://H.example:8443", true, "H.example", "8443", "/", "H.example:8443"},
      {"https://[::1]:9/p?q=1#frag", true, "::1", "9", "/p?q=1", "[::1]:9"},
      {"https://u:p@h/x", true, "h", "", "/x", "h"},
      {"http://h?x", true, "h", "", "/?x", "h"},
      {"https://h:/", true, "h", "", "/", "h:"},
      {"h.example/path", false},
      {"https:h", false},
      {"https://h:80x", false},
      {"https://[::1", false},
      {"https://[nothex]:1", false},
      {"https://h/a b", false},
      {"https://h/\r\nX: y", false},
      {"https://h<>/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
  }
  EXPECT_EQ(parse_url("HTTPS://x")->scheme, "https");
  EXPECT_EQ(dial_port(*parse_url("https://x")), "443");
  EXPECT_EQ(dial_port(*parse_url("http://x")), "80");
}

}  // namespace
}  // namespace tw::gateway
