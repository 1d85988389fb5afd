// The tarnwick-control process: flags, start-up checks and the server's life.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tw::control {

struct Flags {
  std::string deployment, cert, key;
  std::string listen = "127.0.0.1:8443";
  bool fault_switch = false;
  bool help = false;
  bool hash_token = false;
};

// Accepts --name value and --name=value. On failure returns nullopt with a one-line error.
std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

// The whole program: 0 after --help, --hash-token or a signalled stop; 1 when the
// deployment, certificate or listener cannot be set up; 2 for a command-line error.
int runControl(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace tw::control
