// The command line, the optional configuration file and the log file.
#pragma once

#include <boost/system/error_code.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tw::gateway {

struct Flags {
  std::string config;  // -config
  std::string log;     // -log
};

// Parses the arguments after the program name, the way users know from Go-style tools:
// -name value, -name=value, --name value, --name=value; parsing ends at the first non-flag,
// a lone "-", or after "--". Writes its own messages and the usage text to `err`. Returns the
// process exit status when the process must end (0 after a help request, 2 after an error).
std::optional<int> parse_flags(std::string_view program, const std::vector<std::string>& args,
                               Flags& flags, std::ostream& err);

struct FileConfig {
  std::string ControlURL;
  std::string GatewayID;
  std::string GatewayToken;
  std::string CAFile;
};

inline constexpr std::size_t kConfigFileLimit = 16384;

// Decodes the first JSON value of `text` (already cut to the byte limit) into `cfg`. Keys other
// than the four known ones are an error; null leaves a field empty.
boost::system::error_code decode_config(std::string_view text, FileConfig& cfg);

enum class FileRead {
  ok,
  unavailable,     // cannot be opened or examined
  unreadable,      // reading failed part way; `out` holds what came before
  world_writable,  // refused unread
};

// Reads at most `limit` bytes of an open file that holds a secret or decides trust. One that
// any user may write is refused unread: whoever could write it could swap the control plane,
// the token or the trusted roots.
FileRead readGuarded(int fd, std::string& out, std::size_t limit = static_cast<std::size_t>(-1));

// The same for a path; the file is closed before the call returns.
FileRead readGuardedFile(const std::string& path, std::string& out,
                         std::size_t limit = static_cast<std::size_t>(-1));

// Registers and parses the flags (ending the process on a flag error or a help request), loads
// the configuration file into the environment and opens the log file (never through a
// symbolic link: a privileged service would append wherever the link points).
boost::system::error_code loadGatewayConfig(int argc, char** argv);

// The primary variable when non-empty, else the legacy one (empty when unset).
std::string gatewayEnv(const char* primary, const char* legacy);

}  // namespace tw::gateway
