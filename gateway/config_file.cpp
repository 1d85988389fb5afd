/*
 * Turns the command line into process state: flags are parsed first, then the configuration file
 * they name is opened, checked, read, decoded and copied into environment variables, and last the
 * log is redirected. loadGatewayConfig drives that sequence and stops at the first failure, so a
 * rejected configuration file leaves the log alone. The permission check and the read work on one
 * open descriptor, so both concern the same file even if the path is replaced in between.
 * Differences between Windows and other systems stay inside a few small helpers that exist once
 * per platform.
 */
#include "gateway/config_file.hpp"

#include <fcntl.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace tw::gateway {
namespace {

// Ties a flag to the member of Flags that it fills. parse_flags stores through this pointer, so a
// new string flag needs a member and a row in kFlags, but no change to the parser.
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

#ifdef _WIN32
// A path that is not valid UTF-8 makes the conversion throw; that becomes -1 too, so callers have
// a single failure value to test.
int open_read(const std::string& path) {
  try {
    // Paths are UTF-8, as everywhere else in the program.
    std::filesystem::path p(std::u8string(path.begin(), path.end()));
    // Binary mode keeps line ends and a Ctrl-Z byte from being interpreted, and _O_NOINHERIT keeps
    // the descriptor out of child processes.
    return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  } catch (const std::exception&) {
    return -1;
  }
}

int close_fd(int fd) {
  return ::_close(fd);
}

long read_some(int fd, char* buf, std::size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n));
}

void set_env(const char* name, const std::string& value) {
  // An empty value removes the variable, which reads the same as an empty one.
  ::_putenv_s(name, value.c_str());
}

// Whether the file's DACL lets a group that every user belongs to (Everyone, Authenticated
// Users, BUILTIN\Users) change its contents or its protection: the counterpart of the
// world-writable mode bit. Deny entries before an allow entry take back what they deny, as
// access checks do in canonical order.
std::optional<bool> writable_by_any_user(int fd) {
  // The handle still belongs to the descriptor, so it must not be closed here.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  // dacl points into the block that sd owns, so the block has to live until the last entry has
  // been examined. The guard frees it on each return below.
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  if (dacl == nullptr) return true;  // no DACL: everyone has every right

  // WRITE_DAC and WRITE_OWNER count as writing, since a holder of either can go on to grant itself
  // the other rights.
  constexpr ACCESS_MASK kWrite =
      FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
  const WELL_KNOWN_SID_TYPE kGroups[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
  BYTE sids[std::size(kGroups)][SECURITY_MAX_SID_SIZE];
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!::CreateWellKnownSid(kGroups[i], nullptr, sids[i], &size)) return std::nullopt;
  }
  // Rights that earlier deny entries took from each group. If Everyone is first denied
  // FILE_WRITE_DATA and then allowed FILE_WRITE_DATA and FILE_APPEND_DATA, the append right
  // remains and the answer is true.
  ACCESS_MASK denied[std::size(kGroups)] = {};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return std::nullopt;
    // Such an entry is a template for child objects and grants nothing on this one.
    if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    // The allow and deny entries share their layout: mask, then the SID.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
      if (!::EqualSid(&entry->SidStart, sids[g])) continue;
      if (ace->AceType == ACCESS_DENIED_ACE_TYPE)
        denied[g] |= entry->Mask;
      else if ((entry->Mask & kWrite & ~denied[g]) != 0)
        return true;
    }
  }
  return false;
}
#else
int open_read(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int close_fd(int fd) {
  return ::close(fd);
}

long read_some(int fd, char* buf, std::size_t n) {
  return ::read(fd, buf, n);
}

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

std::optional<bool> writable_by_any_user(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Looks at the mode bit for others alone: 0664 gives false, 0666 gives true.
  return (st.st_mode & S_IWOTH) != 0;
}
#endif

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close_fd(fd);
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
    // The argument that ends the flags is neither consumed nor reported. With "-log a b -config c"
    // parsing stops at b, and config stays empty.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    // Catches "---x", "-=x" and "--=x" before the name is looked up.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: ", s);
    // From here on i points at the argument after the flag, which is where a separate value is
    // found.
    ++i;
    std::optional<std::string_view> value;
    // The first "=" splits, so "-log=a=b" gives the name log and the value "a=b".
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
      // The next argument is taken whatever it looks like: "-config -log" sets config to "-log".
      // "-config=" does have a value, the empty string, and so never gets here.
      if (i >= args.size()) return fail("flag needs an argument: -", name);
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value.
    flags.*(def->field) = std::string(*value);
  }
  return std::nullopt;
}

boost::system::error_code decode_config(std::string_view text, FileConfig& cfg) {
  json::bj::value v;
  if (json::parse_first(text, v)) return errc::config_incomplete;
  // Succeeds with cfg untouched; loadGatewayConfig then rejects the file because the required
  // fields are empty.
  if (v.is_null()) return {};
  if (!v.is_object()) return errc::config_incomplete;
  for (const auto& member : v.get_object()) {
    // The result is an index into this list, so its order must agree with the case numbers below.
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
  std::optional<bool> writable = writable_by_any_user(fd);
  if (!writable) return FileRead::unavailable;
  if (*writable) return FileRead::world_writable;
  // Cleared after the checks, so a refused file leaves the caller's string as it was.
  out.clear();
  char buf[16384];
  while (out.size() < limit) {
    // Never asks for more than is still allowed: with a limit of 20000, a full first read of 16384
    // leaves a request for 3616. A longer file is cut there and still reported as ok.
    long n = read_some(fd, buf, std::min(sizeof buf, limit - out.size()));
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::unreadable;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return FileRead::ok;
}

FileRead readGuardedFile(const std::string& path, std::string& out, std::size_t limit) {
  Fd file;
  file.fd = open_read(path);
  if (file.fd < 0) return FileRead::unavailable;
  return readGuarded(file.fd, out, limit);
}

boost::system::error_code loadGatewayConfig(int argc, char** argv) {
  Flags flags;
  // Skips the program name, and yields an empty list when argc is 0.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string_view program = argc > 0 ? argv[0] : "tarnwick-gateway";
  // Tests whether a status is present, not its value, so the 0 of a help request ends the process
  // as well.
  if (auto status = parse_flags(program, args, flags, std::cerr)) {
    std::cerr.flush();
    std::exit(*status);
  }

  Fd config_fd;  // closed after the log file has been opened, on every way out
  if (!flags.config.empty()) {
    config_fd.fd = open_read(flags.config);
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
    // ca_file is the one field that may be missing or empty.
    if (decode_config(text, cfg) || cfg.ControlURL.empty() || cfg.GatewayID.empty() ||
        cfg.GatewayToken.empty())
      return errc::config_incomplete;
    // The variables are written after every check has passed, so a rejected file changes none of
    // them. Values from the file replace inherited ones.
    set_env("TW_CONTROL_URL", cfg.ControlURL);
    set_env("TW_GATEWAY_ID", cfg.GatewayID);
    set_env("TW_GATEWAY_TOKEN", cfg.GatewayToken);
    // Set even when empty, so that a value inherited from the environment is switched off.
    set_env("TW_TUNNEL_CA_FILE", cfg.CAFile);
  }

  if (!flags.log.empty() && !log::redirect_to_file(flags.log)) return errc::log_unavailable;
  return {};
}

std::string gatewayEnv(const char* primary, const char* legacy) {
  const char* v = std::getenv(primary);
  // An empty primary counts as unset. That keeps the platforms alike, since set_env with an empty
  // value removes the variable on Windows and stores an empty one elsewhere.
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(legacy);
  return v != nullptr ? v : "";
}

}  // namespace tw::gateway
