#include "gateway/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace tw::gateway {
namespace {

struct FlagDef {
  std::string_view name;
  std::string_view usage;
  std::string Flags::*field;
};

// Alphabetical, as the usage text lists them.
constexpr FlagDef kFlags[] = {
    {"config", "protected JSON configuration file (optional when environment is configured)",
     &Flags::config},
    {"log", "optional gateway diagnostic log path", &Flags::log},
};

void print_usage(std::string_view program, std::ostream& err) {
  err << "Usage of " << program << ":\n";
  for (const auto& f : kFlags) err << "  -" << f.name << " string\n    \t" << f.usage << "\n";
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<int> parse_flags(std::string_view program, const std::vector<std::string>& args,
                               Flags& flags, std::ostream& err) {
  auto fail = [&](std::string_view msg, std::string_view what) {
    err << msg << what << "\n";
    print_usage(program, err);
    return 2;
  };
  for (std::size_t i = 0; i < args.size();) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: ", s);
    ++i;
    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto def = std::find_if(std::begin(kFlags), std::end(kFlags),
                            [&](const FlagDef& f) { return f.name == name; });
    if (def == std::end(kFlags)) {
      if (name == "help" || name == "h") {
        print_usage(program, err);
        return 0;
      }
      return fail("flag provided but not defined: -", name);
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -", name);
      value = args[i++];
    }
    flags.*(def->field) = std::string(*value);
  }
  return std::nullopt;
}

boost::system::error_code decode_config(std::string_view text, FileConfig& cfg) {
  json::bj::value v;
  if (json::parse_first(text, v)) return errc::config_incomplete;
  if (v.is_null()) return {};
  if (!v.is_object()) return errc::config_incomplete;
  for (const auto& member : v.get_object()) {
    int field =
        json::match_field(member.key(), {"control_url", "gateway_id", "gateway_token", "ca_file"});
    if (field < 0) return errc::config_incomplete;
    if (member.value().is_null()) continue;
    if (!member.value().is_string()) return errc::config_incomplete;
    std::string s(member.value().get_string());
    switch (field) {
      case 0:
        cfg.ControlURL = std::move(s);
        break;
      case 1:
        cfg.GatewayID = std::move(s);
        break;
      case 2:
        cfg.GatewayToken = std::move(s);
        break;
      case 3:
        cfg.CAFile = std::move(s);
        break;
    }
  }
  return {};
}

FileRead readGuarded(int fd, std::string& out, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileRead::unavailable;
  if ((st.st_mode & S_IWOTH) != 0) return FileRead::world_writable;
  out.clear();
  char buf[16384];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::unreadable;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return FileRead::ok;
}

FileRead readGuardedFile(const std::string& path, std::string& out, std::size_t limit) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return FileRead::unavailable;
  return readGuarded(file.fd, out, limit);
}

boost::system::error_code loadGatewayConfig(int argc, char** argv) {
  Flags flags;
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string_view program = argc > 0 ? argv[0] : "tarnwick-gateway";
  if (auto status = parse_flags(program, args, flags, std::cerr)) {
    std::cerr.flush();
    std::exit(*status);
  }

  Fd config_fd;  // closed after the log file has been opened, on every way out
  if (!flags.config.empty()) {
    config_fd.fd = ::open(flags.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (config_fd.fd < 0) return errc::config_file_unavailable;
    std::string text;
    switch (readGuarded(config_fd.fd, text, kConfigFileLimit)) {
      case FileRead::ok:
      case FileRead::unreadable:  // decoded as far as it goes (a directory gives nothing)
        break;
      case FileRead::unavailable:
        return errc::config_file_unavailable;
      case FileRead::world_writable:
        return errc::config_file_writable;
    }
    FileConfig cfg;
    if (decode_config(text, cfg) || cfg.ControlURL.empty() || cfg.GatewayID.empty() ||
        cfg.GatewayToken.empty())
      return errc::config_incomplete;
    ::setenv("TW_CONTROL_URL", cfg.ControlURL.c_str(), 1);
    ::setenv("TW_GATEWAY_ID", cfg.GatewayID.c_str(), 1);
    ::setenv("TW_GATEWAY_TOKEN", cfg.GatewayToken.c_str(), 1);
    // Set even when empty, so that a value inherited from the environment is switched off.
    ::setenv("TW_TUNNEL_CA_FILE", cfg.CAFile.c_str(), 1);
  }

  if (!flags.log.empty()) {
    int fd =
        ::open(flags.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errc::log_unavailable;
    log::redirect(fd);  // stays open until the process ends
  }
  return {};
}

std::string gatewayEnv(const char* primary, const char* legacy) {
  const char* v = std::getenv(primary);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(legacy);
  return v != nullptr ? v : "";
}

}  // namespace tw::gateway
