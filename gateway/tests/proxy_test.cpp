#include "gateway/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <map>
#include <thread>

#include "gateway/http_client.hpp"
#include "testing/control_server.hpp"
#include "gateway/tests/test_util.hpp"
#include "gateway/url.hpp"

extern char** environ;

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
  for (const char* url :
       {"https://128.0.0.1", "https://10.0.0.1", "https://[::2]", "https://localhost.example.com"})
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

// ---- through a real CONNECT proxy ----

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// tinyproxy in the foreground on a loopback port, allowed to tunnel to one port only, and
// optionally requiring Basic credentials.
class Tinyproxy {
 public:
  Tinyproxy(std::uint16_t connect_port, const std::string& user = "",
            const std::string& password = "") {
    port_ = test::closed_port();
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                       "LogLevel Info\nConnectPort " +
                       std::to_string(connect_port) + "\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    auto conf_path = dir_.write("tinyproxy.conf", conf);
    log_path_ = dir_.path() / "tinyproxy.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string conf_arg = conf_path.string();
    char* argv[] = {const_cast<char*>(kTinyproxy), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    conf_arg.data(), nullptr};
    if (posix_spawn(&pid_, kTinyproxy, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);

    // Ready once it accepts connections.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& credentials = "") const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") +
           "127.0.0.1:" + std::to_string(port_);
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

struct Fetched {
  boost::system::error_code ec;
  HttpResponse res;
};

Fetched fetch(asio::io_context& io, HttpClient& client, const std::string& url) {
  CancelScope scope(io.get_executor());
  return test::run(io, [&]() -> asio::awaitable<Fetched> {
    Fetched f;
    HttpRequest req{.method = "GET", .url = url};
    f.ec = co_await client.request(scope, req, f.res);
    co_return f;
  }());
}

// The decision made by the real function for the proxy variable `value`, as if the request
// went to a remote host: loopback requests are otherwise never proxied, and the tests may
// reach nothing but loopback.
HttpSettings through(const std::string& value) {
  auto s = test::settings();
  ProxyEnv env{.https_proxy = value, .http_proxy = value};
  s.proxy_override = [env](const Url& u) {
    return *choose_proxy(env, u.scheme, "control.example.com", dial_port(u));
  };
  return s;
}

TEST(ProxyTunnel, HttpsGoesThroughConnectWithCredentials) {
  if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  testing::Pki pki;
  testing::ControlServer server({.pki = &pki});
  server.on("/v1/gateway/config", testing::ScriptedResponse{.body = R"({"lease_seconds":30})"});
  Tinyproxy proxy(server.port(), "gw", "pa-ss");
  ASSERT_TRUE(proxy.ready());
  asio::io_context io;
  const std::string url = server.url() + "/v1/gateway/config";

  // Wrong or missing credentials: the proxy refuses the tunnel, nothing reaches the server.
  for (std::string creds : {"", "gw:wrong"}) {
    HttpClient client(io.get_executor(), test::trusting(pki), through(proxy.url(creds)));
    auto f = fetch(io, client, url);
    EXPECT_TRUE(f.ec) << creds;
  }
  EXPECT_EQ(server.requests().size(), 0u);

  // The password is percent-decoded before it goes out.
  HttpClient client(io.get_executor(), test::trusting(pki), through(proxy.url("gw:pa%2Dss")));
  auto f = fetch(io, client, url);
  ASSERT_FALSE(f.ec) << f.ec.message();
  EXPECT_EQ(f.res.status, 200u);
  EXPECT_EQ(f.res.body, R"({"lease_seconds":30})");
  // The tunnel is kept alive like a direct connection.
  EXPECT_FALSE(fetch(io, client, url).ec);
  EXPECT_EQ(server.connections(), 1u);
  // Inside the tunnel the request is the ordinary origin-form one.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/gateway/config");
  EXPECT_EQ(seen[0].count("Proxy-Authorization"), 0u);
}

TEST(ProxyTunnel, PlainHttpIsForwardedInAbsoluteForm) {
  if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  testing::ControlServer server({});
  server.on("/x", testing::ScriptedResponse{.body = "plain"});
  Tinyproxy proxy(server.port());
  ASSERT_TRUE(proxy.ready());
  asio::io_context io;
  HttpClient client(io.get_executor(), make_client_context({}), through(proxy.url()));
  auto f = fetch(io, client, server.url() + "/x?y=1");
  ASSERT_FALSE(f.ec) << f.ec.message();
  EXPECT_EQ(f.res.body, "plain");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/x?y=1");
  auto via = seen[0].header("Via");
  ASSERT_TRUE(via.has_value());  // the proxy marks what it forwards
  EXPECT_NE(via->find("tinyproxy"), std::string::npos);
}

TEST(ProxyTunnel, LoopbackRequestsIgnoreTheProxyVariables) {
  // A listener posing as the proxy: it must never see a connection.
  asio::io_context io;
  tcp::acceptor trap(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string trap_url = "http://127.0.0.1:" + std::to_string(trap.local_endpoint().port());
  testing::Pki pki;
  testing::ControlServer server({.pki = &pki});
  server.on("/x", testing::ScriptedResponse{.body = "direct"});
  auto s = test::settings();
  s.proxy_env = ProxyEnv{.https_proxy = trap_url, .http_proxy = trap_url};
  HttpClient client(io.get_executor(), test::trusting(pki), s);
  auto f = fetch(io, client, server.url() + "/x");
  ASSERT_FALSE(f.ec) << f.ec.message();
  EXPECT_EQ(f.res.body, "direct");
  trap.non_blocking(true);
  boost::system::error_code ec;
  tcp::socket nobody = trap.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace tw::gateway
