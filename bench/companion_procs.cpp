#include "bench/companion_procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::drill {

namespace {

// The children still running, for the exit paths. A fixed table of atomics, so that the
// signal handler may read it.
constexpr int kSlots = 64;
std::atomic<pid_t> children[kSlots];

void remember(pid_t pid) {
  for (auto& slot : children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget(pid_t pid) {
  for (auto& slot : children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void onSignal(int sig) {
  killChildren();
  ::_exit(128 + sig);
}

void installCleanup() {
  static bool done = false;
  if (done) return;
  done = true;
  std::atexit(killChildren);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

std::string field(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  const std::string prefix = name;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

long kib(pid_t pid, const char* name) {
  const std::string v = field(pid, "status", name);
  return v.empty() ? -1 : std::atol(v.c_str());
}

}  // namespace

void killChildren() {
  for (auto& slot : children) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::filesystem::path& log, std::optional<long> nofile)
    : log_(log) {
  installCleanup();
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot open " + log.string());
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (nofile) {
      rlimit r{};
      ::getrlimit(RLIMIT_NOFILE, &r);
      r.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(*nofile), r.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The drill's own sockets (targets, attackers) must not leak into the program.
    ::close_range(3, ~0U, 0);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out);
  remember(pid_);
}

Child::~Child() {
  if (!ended_) stop(std::chrono::seconds(2));
}

void Child::reap(int status) {
  ended_ = true;
  forget(pid_);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::running() {
  if (ended_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reap(status);
  return !ended_;
}

std::optional<int> Child::exitWithin(Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (running() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ended_ || status_ < 0) return std::nullopt;
  return status_;
}

int Child::stop(Clock::duration grace) {
  if (running()) {
    ::kill(pid_, SIGTERM);
    exitWithin(grace);
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reap(status);
    }
  }
  return status_;
}

std::string Child::log() const {
  std::ifstream in(log_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long rssKiB(pid_t pid) {
  return kib(pid, "VmRSS:");
}

long hwmKiB(pid_t pid) {
  return kib(pid, "VmHWM:");
}

long fdCount(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The command may hold spaces and parentheses; the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> f; ++i) {
  }
  rest >> utime >> stime;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long nofileLimit(pid_t pid) {
  const std::string v = field(pid, "limits", "Max open files");
  return v.empty() ? -1 : std::atol(v.c_str());
}

Sampler::Sampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}

Sampler::~Sampler() {
  stop();
}

void Sampler::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Sampler::loop() {
  const auto end = Clock::now() + std::chrono::minutes(30);
  while (!stop_ && Clock::now() < end) {
    rss_ = std::max(rss_.load(), rssKiB(pid_));
    fds_ = std::max(fds_.load(), fdCount(pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CpuMeter::CpuMeter(pid_t pid) : pid_(pid), cpu0_(cpuSeconds(pid)), t0_(Clock::now()) {}

double CpuMeter::percent() const {
  const double wall = std::chrono::duration<double>(Clock::now() - t0_).count();
  return wall > 0 ? 100.0 * (cpuSeconds(pid_) - cpu0_) / wall : 0;
}

}  // namespace tw::drill
