// The gateway process at rest: how soon its first fetch reaches a loopback HTTPS control
// plane after the process starts, and what it costs between cycles (CPU time and resident
// memory over two idle polling intervals).
//
//   gateway_idle <path to tarnwick-gateway> [runs]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/control_server.hpp"
#include "gateway/tests/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Usage {
  double cpu_seconds = 0;
  long rss_kib = 0;
};

Usage usage(int pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  // Fields after the command: state is [0]; utime and stime are [11] and [12].
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  return u;
}

// Resident memory by mapping: each shared object, the heap, thread stacks and other anonymous
// memory, largest first, so that a change in the total can be traced to its source.
void printResidentByMapping(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      // A mapping line: address perms offset dev inode [path]
      std::istringstream in(line);
      std::string field;
      for (int i = 0; i < 5; ++i) in >> field;
      std::string path;
      std::getline(in >> std::ws, path);
      current = path.empty() ? "[anonymous]" : path;
    } else if (line.rfind("Rss:", 0) == 0) {
      by_name[current] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (auto& [name, kib] : by_name)
    if (kib > 0) sorted.emplace_back(kib, name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (auto& [kib, name] : sorted) std::printf("  %6ld KiB  %s\n", kib, name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tarnwick-gateway> [runs]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  tw::testing::Pki pki;
  tw::testing::TempDir dir;
  tw::testing::ControlServer server({.pki = &pki});
  server.on("/v1/gateway/config",
            {.status = 200, .body = R"({"gateway_id":"gw","lease_seconds":30})"});
  server.on("/v1/gateway/heartbeat", {.status = 200});
  auto ca = dir.write("ca.pem", pki.ca_pem());
  const std::map<std::string, std::string> env{{"TW_CONTROL_URL", server.url()},
                                               {"TW_GATEWAY_ID", "gw"},
                                               {"TW_GATEWAY_TOKEN", "tok"},
                                               {"TW_TUNNEL_CA_FILE", ca.string()}};

  // Start to first fetch, measured from just before the process is created.
  std::vector<double> first_ms;
  for (int i = 0; i < runs; ++i) {
    const std::size_t before = server.requests("/v1/gateway/config").size();
    auto t0 = Clock::now();
    tw::gateway::testing::Process p(binary, {}, env);
    if (!server.wait_for_requests(before + 1, 10s, "/v1/gateway/config")) {
      std::fprintf(stderr, "no fetch within 10 s\n");
      return 1;
    }
    first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    p.signal(SIGTERM);
    p.wait();
  }
  std::sort(first_ms.begin(), first_ms.end());
  std::printf("start to first fetch: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n",
              first_ms[first_ms.size() / 2], first_ms.front(), first_ms.back(), runs);

  // Idle: after the first cycle, two polling intervals with nothing to do.
  tw::gateway::testing::Process p(binary, {}, env);
  server.wait_for_requests(server.requests("/v1/gateway/heartbeat").size() + 1, 10s,
                           "/v1/gateway/heartbeat");
  std::this_thread::sleep_for(500ms);
  const int pid = p.pid();
  Usage a = usage(pid);
  std::this_thread::sleep_for(20s);
  Usage b = usage(pid);
  std::printf(
      "idle over 20 s (two polling cycles): cpu %.3f s (%.3f%% of one core), "
      "resident %ld KiB -> %ld KiB\n",
      b.cpu_seconds - a.cpu_seconds, (b.cpu_seconds - a.cpu_seconds) / 20.0 * 100.0, a.rss_kib,
      b.rss_kib);
  printResidentByMapping(pid);
  p.signal(SIGTERM);
  p.wait();
  return 0;
}
