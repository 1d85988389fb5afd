// Runs the built gateway binary with a chosen environment and captures its standard error.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tw::gateway::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended the process, if one did
  std::string stderr_text;
};

// Where the process's standard error goes.
enum class StdErr {
  captured,     // a pipe that the test reads
  closed_pipe,  // a pipe whose reading end is already closed: every write fails
};

class Process {
 public:
  // Starts `binary` with `args`; the environment is exactly `env`.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, StdErr err = StdErr::captured);
  ~Process();

  void signal(int sig);
  int pid() const { return pid_; }
  // Waits for the end, at most `limit`; kills the process if it is still running then.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Standard error received so far.
  std::string stderr_so_far();

 private:
  void drain(int timeout_ms);

  int pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// Runs to the end (or the limit) and returns what happened.
ProcessResult run(const std::string& binary, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tw::gateway::testing
