// The process as users run it: flags, the configuration file, the log file and the fatal
// start-up checks, observed through standard error, the log file and the exit status.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gateway/tests/subprocess.hpp"
#include "testing/pki.hpp"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using testing::run;
using Env = std::map<std::string, std::string>;

const std::string kBinary = TW_GATEWAY_BINARY;

// One log line: local date and time, one space, the message.
std::string line(const std::string& message) {
  return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + message + "\n";
}

::testing::AssertionResult OneLine(const std::string& text, const std::string& message) {
  if (std::regex_match(text, std::regex(line(message)))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got: [" << text << "] want one line: " << message;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path writable_by_all(const std::filesystem::path& p) {
  std::filesystem::permissions(p, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  return p;
}

const char* kUrlMessage = "valid HTTPS control URL and gateway credentials required";

TEST(Process, StartupChecksComeInOrderWithTheirMessages) {
  tw::testing::TempDir dir;
  auto garbage = dir.write("garbage.pem",
                           "-----BEGIN CERTIFICATE-----\nnot base64!\n"
                           "-----END CERTIFICATE-----\nsome text\n");
  auto empty = dir.write("empty.pem", "");
  tw::testing::Pki pki;
  auto shared = writable_by_all(dir.write("shared.pem", pki.ca_pem()));
  const Env creds{{"TW_GATEWAY_ID", "gw"}, {"TW_GATEWAY_TOKEN", "tok"}};
  auto with = [&](Env extra, bool with_creds = true) {
    Env e = with_creds ? creds : Env{};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  struct Case {
    const char* name;
    Env env;
    std::string message;
  };
  const Case cases[] = {
      {"nothing set", {}, kUrlMessage},
      {"no credentials either", with({{"TW_CONTROL_URL", ""}}, false), kUrlMessage},
      {"http without permission", with({{"TW_CONTROL_URL", "http://127.0.0.1:9"}}), kUrlMessage},
      {"permission true",
       with({{"TW_CONTROL_URL", "http://127.0.0.1:9"}, {"TW_ALLOW_INSECURE_CONTROL", "true"}}),
       kUrlMessage},
      {"permission 1 and space",
       with({{"TW_CONTROL_URL", "http://127.0.0.1:9"}, {"TW_ALLOW_INSECURE_CONTROL", "1 "}}),
       kUrlMessage},
      {"user info", with({{"TW_CONTROL_URL", "https://u:p@control.test"}}), kUrlMessage},
      {"query", with({{"TW_CONTROL_URL", "https://control.test/?x=1"}}), kUrlMessage},
      {"fragment", with({{"TW_CONTROL_URL", "https://control.test/#f"}}), kUrlMessage},
      {"no host", with({{"TW_CONTROL_URL", "https:///v1"}}), kUrlMessage},
      {"other scheme", with({{"TW_CONTROL_URL", "ftp://control.test"}}), kUrlMessage},
      {"http localhost",
       with({{"TW_CONTROL_URL", "http://localhost:9"}, {"TW_ALLOW_INSECURE_CONTROL", "1"}}),
       "insecure control allowed only on loopback tests"},
      {"http private address",
       with({{"TW_CONTROL_URL", "http://10.0.0.1:9"}, {"TW_ALLOW_INSECURE_CONTROL", "1"}}),
       "insecure control allowed only on loopback tests"},
      {"no credentials", with({{"TW_CONTROL_URL", "HTTPS://control.test"}}, false),
       "gateway credentials required"},
      {"empty primary id, no legacy",
       with({{"TW_CONTROL_URL", "https://control.test"}, {"TW_GATEWAY_ID", ""}}),
       "gateway credentials required"},
      {"missing CA file",
       with({{"TW_CONTROL_URL", "https://control.test"},
             {"TW_TUNNEL_CA_FILE", (dir.path() / "none.pem").string()}}),
       "tunnel CA file unavailable"},
      {"legacy names fill empty primaries",
       {{"CONTROLLER_URL", "https://control.test"},
        {"TW_GATEWAY_ID", ""},
        {"GATEWAY_ID", "g"},
        {"GATEWAY_TOKEN", "t"},
        {"TW_TUNNEL_CA_FILE", (dir.path() / "none.pem").string()}},
       "tunnel CA file unavailable"},
      {"no usable certificate",
       with({{"TW_CONTROL_URL", "https://control.test"}, {"TW_TUNNEL_CA_FILE", garbage.string()}}),
       "invalid tunnel CA"},
      {"empty CA file",
       with({{"TW_CONTROL_URL", "https://control.test"}, {"TW_TUNNEL_CA_FILE", empty.string()}}),
       "invalid tunnel CA"},
      {"CA file that any user may write",
       with({{"TW_CONTROL_URL", "https://control.test"}, {"TW_TUNNEL_CA_FILE", shared.string()}}),
       "tunnel CA file writable by any user"},
  };
  for (const auto& c : cases) {
    auto r = run(kBinary, {}, c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(OneLine(r.stderr_text, c.message)) << c.name;
  }
}

TEST(Process, FlagErrorsAndHelp) {
  auto help = run(kBinary, {"-h"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stderr_text.rfind("Usage of " + kBinary + ":\n  -config string\n", 0), 0u)
      << help.stderr_text;

  auto undefined = run(kBinary, {"-x"}, {});
  EXPECT_EQ(undefined.status, 2);
  EXPECT_EQ(undefined.stderr_text.rfind("flag provided but not defined: -x\nUsage of ", 0), 0u);

  auto missing = run(kBinary, {"-log"}, {});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.stderr_text.rfind("flag needs an argument: -log\nUsage of ", 0), 0u);

  // A non-flag ends parsing: the -config after it is never opened.
  auto ignored = run(kBinary, {"run", "-config", "/nonexistent"}, {});
  EXPECT_EQ(ignored.status, 1);
  EXPECT_TRUE(OneLine(ignored.stderr_text, kUrlMessage));
}

TEST(Process, ConfigurationFileErrorsGoToStandardError) {
  tw::testing::TempDir dir;
  auto fifth = dir.write("fifth.json", R"({"control_url":"https://c","gateway_id":"g",)"
                                       R"("gateway_token":"t","extra":"x"})");
  auto partial = dir.write("partial.json", R"({"control_url":"https://c","gateway_id":"g"})");
  auto bom = dir.write("bom.json",
                       "\xef\xbb\xbf{\"control_url\":\"https://c\",\"gateway_id\":"
                       "\"g\",\"gateway_token\":\"t\"}");
  std::string big = R"({"control_url":"https://c","gateway_id":"g","gateway_token":")" +
                    std::string(16384, 'x') + "\"}";
  auto unclosed = dir.write("unclosed.json", big);
  auto good = dir.write("good.json", R"({"control_url":"https://c","gateway_id":"g",)"
                                     R"("gateway_token":"t"})");
  dir.write("existing.log", "before\n");
  auto link_to = [&](const char* name, const char* target) {
    std::filesystem::create_symlink(dir.path() / target, dir.path() / name);
    return (dir.path() / name).string();
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-config", (dir.path() / "missing.json").string()},
       "gateway configuration file unavailable"},
      {{"-config", fifth.string()}, "gateway configuration is incomplete"},
      {{"-config", partial.string()}, "gateway configuration is incomplete"},
      {{"-config", bom.string()}, "gateway configuration is incomplete"},
      {{"-config", unclosed.string()}, "gateway configuration is incomplete"},
      {{"-config", dir.write("empty.json", "").string()}, "gateway configuration is incomplete"},
      {{"-config", dir.write("array.json", "[]").string()}, "gateway configuration is incomplete"},
      {{"-config", writable_by_all(dir.write("shared.json", slurp(good))).string()},
       "gateway configuration file writable by any user"},
      {{"-config", good.string(), "-log", dir.path().string()}, "gateway log unavailable"},
      {{"-log", dir.path().string()}, "gateway log unavailable"},
      // The log is never opened through a symbolic link, to a file or to a missing one.
      {{"-log", link_to("existing.link", "existing.log")}, "gateway log unavailable"},
      {{"-log", link_to("dangling.link", "created.log")}, "gateway log unavailable"},
  };
  for (const auto& c : cases) {
    auto r = run(kBinary, c.args, {});
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_TRUE(OneLine(r.stderr_text, c.message)) << c.args[1];
  }
  EXPECT_EQ(slurp(dir.path() / "existing.log"), "before\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "created.log"));
}

TEST(Process, ConfigurationFileOverridesTheEnvironmentAndClearsTheCaFile) {
  tw::testing::TempDir dir;
  // Valid values from the file; the environment's would fail every check.
  auto cfg = dir.write("gw.json", R"({"Control_URL":"https://127.0.0.1:9///",)"
                                  R"("gateway_id":"g","gateway_token":"t"})" +
                                      std::string(20000, ' ') + "junk");
  auto log = dir.path() / "gw.log";
  Env env{{"TW_CONTROL_URL", "ftp://bad"},
          {"TW_GATEWAY_ID", ""},
          {"TW_TUNNEL_CA_FILE", (dir.path() / "none.pem").string()}};
  testing::Process p(kBinary, {"-config", cfg.string(), "-log", log.string()}, env);
  // The first cycle fails at once (nothing listens on the port) and logs its line.
  for (int i = 0; i < 1200 && slurp(log).empty(); ++i) std::this_thread::sleep_for(25ms);
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_TRUE(OneLine(slurp(log), "gateway control synchronization unavailable"));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Process, FatalMessagesGoToTheLogFileAppended) {
  tw::testing::TempDir dir;
  auto log = dir.write("gw.log", "earlier\n");
  auto r = run(kBinary, {"-log", log.string()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderr_text, "");
  std::string text = slurp(log);
  ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_TRUE(OneLine(text.substr(8), kUrlMessage));
}

TEST(Process, OneValidCertificateAmongBrokenBlocksIsEnough) {
  tw::testing::Pki pki;
  tw::testing::TempDir dir;
  auto ca = dir.write("ca.pem",
                      "junk before\n-----BEGIN CERTIFICATE-----\nAAAA\n"
                      "-----END CERTIFICATE-----\n" +
                          pki.ca_pem() +
                          "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  Env env{{"TW_CONTROL_URL", "https://127.0.0.1:9"},
          {"TW_GATEWAY_ID", "g"},
          {"TW_GATEWAY_TOKEN", "t"},
          {"TW_TUNNEL_CA_FILE", ca.string()}};
  testing::Process p(kBinary, {}, env);
  for (int i = 0; i < 1200 && p.stderr_so_far().empty(); ++i) std::this_thread::sleep_for(25ms);
  p.signal(SIGINT);
  p.signal(SIGINT);  // a second signal during the shutdown is absorbed
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << "signal " << r.signal << ", stderr: " << r.stderr_text;
  EXPECT_TRUE(OneLine(r.stderr_text, "gateway control synchronization unavailable"));
}

// Under systemd (Type=notify) the console process says when it runs and when it stops.
TEST(Process, TellsSystemdWhenReadyAndWhenStopping) {
  tw::testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next = [fd]() -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return "(nothing)";
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
  };
  Env env{{"TW_CONTROL_URL", "https://127.0.0.1:9"},
          {"TW_GATEWAY_ID", "g"},
          {"TW_GATEWAY_TOKEN", "t"},
          {"NOTIFY_SOCKET", path}};
  testing::Process p(kBinary, {}, env);
  EXPECT_EQ(next(), "READY=1");
  p.signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << "signal " << r.signal << ", stderr: " << r.stderr_text;
  ::close(fd);
}

// Nobody reads standard error any more: its lines are lost, but the process behaves as with a
// reader, never ending by the broken pipe's signal.
TEST(Process, AClosedStandardErrorChangesNothingButTheLines) {
  struct Case {
    const char* name;
    Env env;
    bool runs;  // passes the start-up checks and runs until stopped
  };
  const Case cases[] = {
      {"fatal start-up check", {}, false},
      {"failing control cycles",
       {{"TW_CONTROL_URL", "https://127.0.0.1:9"},
        {"TW_GATEWAY_ID", "g"},
        {"TW_GATEWAY_TOKEN", "t"}},
       true},
  };
  for (const auto& c : cases) {
    testing::Process p(kBinary, {}, c.env, testing::StdErr::closed_pipe);
    if (c.runs) {
      // The first cycle fails at once and writes its line; the next comes 10 s later.
      std::this_thread::sleep_for(3s);
      p.signal(SIGTERM);
    }
    auto r = p.wait();
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.status, c.runs ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace tw::gateway
