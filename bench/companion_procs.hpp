// The companion drill's processes: the relay and control plane programs under attack, started
// with a log file of their own and ended however the drill ends, and what /proc says about
// them (resident memory, descriptors, CPU).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::drill {

using Clock = std::chrono::steady_clock;

// A program of the drill. Standard output and error go to `log` (a file, so that a chatty
// program never blocks on a pipe nobody reads); the child dies with the drill
// (PR_SET_PDEATHSIG) and every child still running is killed at exit and on SIGINT/SIGTERM.
class Child {
 public:
  // `nofile`, when given, becomes the child's soft descriptor limit before exec.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::filesystem::path& log, std::optional<long> nofile = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it has ended by itself within `limit`; nullopt if it still runs
  // (it keeps running) or was ended by a signal.
  std::optional<int> exitWithin(Clock::duration limit);
  // SIGTERM, then SIGKILL after `grace`; the exit status (-1 after a signal).
  int stop(Clock::duration grace = std::chrono::seconds(5));
  std::string log() const;

 private:
  void reap(int status);

  pid_t pid_ = -1;
  std::filesystem::path log_;
  bool ended_ = false;
  int status_ = -1;
};

// Kills every child still running (the drill's exit paths call it).
void killChildren();

// ---- /proc

long rssKiB(pid_t pid);   // VmRSS
long hwmKiB(pid_t pid);   // VmHWM: the peak resident size since start
long fdCount(pid_t pid);  // entries of /proc/<pid>/fd
// User and system CPU time of the whole process, in seconds.
double cpuSeconds(pid_t pid);
// The soft descriptor limit (Max open files).
long nofileLimit(pid_t pid);

// Peak resident memory and descriptors, sampled every 20 ms on a thread of its own so that
// a busy drill does not skew them. Bounded: it stops by itself after 30 minutes.
class Sampler {
 public:
  explicit Sampler(pid_t pid);
  ~Sampler();
  void stop();
  long peakRss() const { return rss_; }
  long peakFds() const { return fds_; }

 private:
  void loop();
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rss_{0}, fds_{0};
  std::thread thread_;
};

// CPU share of the process over the time since construction, in percent of one core.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid);
  double percent() const;

 private:
  pid_t pid_;
  double cpu0_;
  Clock::time_point t0_;
};

}  // namespace tw::drill
