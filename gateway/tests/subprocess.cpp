/*
 * Runs a child program with its standard error on a pipe and collects the text until the child
 * exits or a time limit kills it. Waiting alternates between emptying the pipe and polling for the
 * exit, so a child that writes a lot does not block on a full pipe. A pid_ of -1 means there is no
 * child left to signal or reap, and an err_fd_ of -1 means there is nothing to read.
 */
#include "gateway/tests/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tw::gateway::testing {

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, StdErr err) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (err == StdErr::closed_pipe) {
    close(fds[0]);
    fds[0] = -1;
  }
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These pointers refer into the string vectors, which must not grow from here on.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  for (auto& s : env_s) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // As a shell would start it, whatever the test runner set for itself.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The duplicate does not inherit close-on-exec, so standard error survives the execve while
    // the original pipe ends do not.
    dup2(fds[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    // Asio opens sockets without close-on-exec: the child must not hold the caller's
    // listeners and connections (a relay's port, a target's, the control plane's).
    close_range(3, ~0U, 0);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only if execve fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report end of file.
  close(fds[1]);
  err_fd_ = fds[0];  // -1 when closed: nothing to read
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void Process::drain(int timeout_ms) {
  if (err_fd_ < 0) {
    // Keeps the polling loop in wait from spinning when there is no pipe to block on.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  pollfd p{err_fd_, POLLIN, 0};
  while (err_fd_ >= 0 && poll(&p, 1, timeout_ms) > 0) {
    char buf[4096];
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(err_fd_);
      err_fd_ = -1;
      break;
    }
    err_.append(buf, static_cast<std::size_t>(n));
    // Only the first poll waits; later rounds take what is already there.
    timeout_ms = 0;
  }
}

std::string Process::stderr_so_far() {
  drain(0);
  return err_;
}

ProcessResult Process::wait(std::chrono::milliseconds limit) {
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    drain(10);
    pid_t done = waitpid(pid_, &st, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // A child killed here normally yields status -1 and signal 9.
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
  }
  // The pid is reaped and may be reused, so signal and the destructor must not touch it.
  pid_ = -1;
  while (err_fd_ >= 0) drain(100);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  r.stderr_text = err_;
  return r;
}

ProcessResult run(const std::string& binary, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  Process p(binary, args, env);
  return p.wait(limit);
}

}  // namespace tw::gateway::testing
