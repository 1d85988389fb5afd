// The custom actions of tarnwick-gateway.msi, in one DLL that the package carries in its Binary
// table. The package is built with wixl, which has no element for what these do: the
// configuration folder's permissions, the configuration file written from properties, the
// service's recovery settings, and refusals with a clear line in the installer's log.
//
//   CheckInstall      immediate, before anything changes: validates the properties and an
//                     existing configuration folder, and hands the deferred actions their data.
//   WriteConfig       deferred, as LocalSystem, before the service is registered: the folder
//                     with access for SYSTEM and Administrators only, then gateway.json.
//   ConfigureService  deferred, as LocalSystem, once the service is registered: the program's
//                     path quoted, restart on failure, and the environment that a plain-http
//                     test control URL needs.
//   RemoveConfig      deferred, on an uninstall with REMOVE_CONFIG=1: the configuration and log;
//                     also the rollback of WriteConfig when the install made the folder.
//
// The token only ever travels in GATEWAY_TOKEN and in WriteConfig's data, both listed in
// MsiHiddenProperties, and no message here carries a property's value.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include <array>
#include <string>
#include <vector>

#include "base/netaddr.hpp"
#include "gateway/url.hpp"

namespace {

constexpr wchar_t kServiceName[] = L"TarnwickGateway";
constexpr wchar_t kConfigName[] = L"gateway.json";
constexpr wchar_t kLogName[] = L"gateway.log";
// SYSTEM and Administrators, for the folder and everything in it; nothing inherited.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Separates the fields of a deferred action's data; refused inside property values.
constexpr wchar_t kSep = L'\x1f';

class Record {
 public:
  explicit Record(unsigned fields) : h_(MsiCreateRecord(fields)) {}
  ~Record() {
    if (h_) MsiCloseHandle(h_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  MSIHANDLE get() const { return h_; }

 private:
  MSIHANDLE h_;
};

// One line in the installer's log (and, for an error, in front of an interactive user). The
// text goes in as a field, so brackets in it are never taken for property references.
void message(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  Record rec(1);
  MsiRecordSetStringW(rec.get(), 0, L"Tarnwick Gateway: [1]");
  MsiRecordSetStringW(rec.get(), 1, text.c_str());
  MsiProcessMessage(install, kind, rec.get());
}
void note(MSIHANDLE install, const std::wstring& text) {
  message(install, INSTALLMESSAGE_INFO, text);
}
UINT refuse(MSIHANDLE install, const std::wstring& text) {
  message(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  return ERROR_INSTALL_FAILURE;
}
std::wstring withError(const std::wstring& text, DWORD error) {
  return text + L" (error " + std::to_wstring(error) + L")";
}

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  wchar_t probe[1] = L"";
  DWORD size = 0;
  if (MsiGetPropertyW(install, name, probe, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size += 1;
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

std::vector<std::wstring> splitData(const std::wstring& data) {
  std::vector<std::wstring> fields(1);
  for (wchar_t c : data) {
    if (c == kSep)
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  return fields;
}

std::string utf8(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool hasControlCharacter(const std::wstring& s) {
  for (wchar_t c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The gateway's own start-up rule for its control URL (the same parser, the same checks), so
// that the installer refuses exactly what the service would refuse at every start. Empty when
// the URL is fine.
std::wstring controlUrlProblem(std::wstring url, bool allowInsecure) {
  while (!url.empty() && url.back() == L'/') url.pop_back();
  auto parsed = tw::gateway::parse_url(utf8(url));
  if (!parsed || parsed->authority.empty() || parsed->has_userinfo || !parsed->query.empty() ||
      !parsed->fragment.empty() ||
      !(parsed->scheme == "https" || (parsed->scheme == "http" && allowInsecure)))
    return L"CONTROL_URL must be an https URL with a host, and without user name, query or "
           L"fragment (plain http is allowed only for a loopback IP address together with "
           L"ALLOW_INSECURE_CONTROL=1, for tests).";
  if (parsed->scheme == "http") {
    auto ip = tw::net::parse_ip(parsed->host);
    if (!ip || !tw::net::is_loopback(*ip))
      return L"CONTROL_URL may use plain http only for a loopback IP address (127.0.0.0/8 or "
             L"[::1]).";
  }
  return {};
}

std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

// The user this action runs as: in the immediate phase, the administrator who installs.
std::vector<BYTE> processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

enum class Folder { absent, safe, unsafe, not_a_folder, unreadable };

// Whether an existing configuration folder may hold the token: owned by SYSTEM, Administrators,
// TrustedInstaller or the installing administrator, and no entry (for the folder or for what
// it will hold) that lets anyone else write, delete or change permissions. A folder that fails
// was made or opened by someone else, who may have planted files in it or may open it again.
Folder inspectFolder(const std::wstring& folder, DWORD& error) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Folder::absent
                                                                          : Folder::unreadable;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Folder::not_a_folder;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  error = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return Folder::unreadable;

  std::vector<std::vector<BYTE>> trusted = {wellKnownSid(WinLocalSystemSid),
                                            wellKnownSid(WinBuiltinAdministratorsSid),
                                            processUserSid(),
                                            {}};
  // TrustedInstaller, the owner of what Windows itself installs.
  PSID installer = nullptr;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                             &installer)) {
    const auto* bytes = static_cast<const BYTE*>(installer);
    trusted.back().assign(bytes, bytes + GetLengthSid(installer));
    LocalFree(installer);
  }
  // Stands for whoever creates a file inside: that one needed a right checked on its own.
  const auto creatorOwner = wellKnownSid(WinCreatorOwnerSid);
  auto isTrusted = [&](PSID sid) {
    for (auto& t : trusted)
      if (!t.empty() && EqualSid(sid, t.data())) return true;
    return false;
  };

  constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  Folder verdict = owner && isTrusted(owner) ? Folder::safe : Folder::unsafe;
  if (!dacl) verdict = Folder::unsafe;  // no DACL at all: everyone has every right
  for (DWORD i = 0; verdict == Folder::safe && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    // Inherit-only entries count too: they are what the files inside will carry.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kChange) == 0 || isTrusted(sid)) continue;
    if (!creatorOwner.empty() && EqualSid(sid, const_cast<BYTE*>(creatorOwner.data()))) continue;
    verdict = Folder::unsafe;
  }
  LocalFree(sd);
  return verdict;
}

std::wstring folderProblem(Folder state, const std::wstring& folder, DWORD error) {
  switch (state) {
    case Folder::unsafe:
      return folder +
             L" already exists and accounts other than SYSTEM and Administrators may change it; "
             L"the gateway's token would not be safe there. Remove the folder, or let only "
             L"SYSTEM and Administrators change it, then install again.";
    case Folder::not_a_folder:
      return folder +
             L" exists but is not a plain folder (a file or a link). Remove it, then "
             L"install again.";
    case Folder::unreadable:
      return withError(L"The permissions of " + folder + L" cannot be read", error);
    default:
      return {};
  }
}

std::wstring configFolder(MSIHANDLE install) {
  std::wstring base = property(install, L"CommonAppDataFolder");
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  return base + L"Tarnwick";
}

bool fileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const wchar_t* sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr);
  }
  ~SecurityDescriptor() { LocalFree(sd_); }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The folder with access for SYSTEM and Administrators only. A new folder is created with it,
// so it is never open for a moment; then the owner and the list are set explicitly in either
// case (Wine, for one, keeps a security descriptor only when it is set), and the files in it
// keep only what they inherit.
DWORD lockFolder(const std::wstring& folder) {
  SecurityDescriptor sd(kFolderSddl);
  if (!sd.get()) return GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (!CreateDirectoryW(folder.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
    return GetLastError();

  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
  GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  std::wstring path = folder;
  DWORD r = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (r != ERROR_SUCCESS) return r;
  ACL empty{};
  InitializeAcl(&empty, sizeof empty, ACL_REVISION);
  for (const wchar_t* name : {kConfigName, kLogName}) {
    std::wstring file = folder + L"\\" + name;
    if (!fileExists(file)) continue;
    r = SetNamedSecurityInfoW(file.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &empty, nullptr);
    if (r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

// Written beside and moved over the old file, so that the service never reads half a file.
DWORD writeFileReplacing(const std::wstring& path, const std::string& content) {
  const std::wstring next = path + L".new";
  HANDLE file = CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  const bool ok =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size() && FlushFileBuffers(file);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  if (error == ERROR_SUCCESS &&
      MoveFileExW(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  const DWORD failure = error != ERROR_SUCCESS ? error : GetLastError();
  DeleteFileW(next.c_str());
  return failure;
}

// Quotes the program's path in the registered command line when it is not quoted yet.
DWORD quoteProgramPath(SC_HANDLE service, const std::wstring& program) {
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed))
    return GetLastError();
  const std::wstring line = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
  if (line.size() < program.size() ||
      CompareStringOrdinal(line.c_str(), static_cast<int>(program.size()), program.c_str(),
                           static_cast<int>(program.size()), TRUE) != CSTR_EQUAL)
    return ERROR_SUCCESS;  // quoted already, or not ours to touch
  const std::wstring quoted = L"\"" + program + L"\"" + line.substr(program.size());
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

__declspec(dllexport) UINT __stdcall CheckInstall(MSIHANDLE install) {
  const std::wstring url = property(install, L"CONTROL_URL");
  const std::wstring id = property(install, L"GATEWAY_ID");
  const std::wstring token = property(install, L"GATEWAY_TOKEN");
  const std::wstring caFile = property(install, L"CA_FILE");
  const bool insecure = property(install, L"ALLOW_INSECURE_CONTROL") == L"1";
  const std::wstring folder = configFolder(install);
  const std::wstring config = folder + L"\\" + kConfigName;

  const bool given = !url.empty() || !id.empty() || !token.empty() || !caFile.empty();
  if (given) {
    if (url.empty() || id.empty() || token.empty())
      return refuse(install,
                    L"CONTROL_URL, GATEWAY_ID and GATEWAY_TOKEN go together: give all three to "
                    L"write a new configuration (CA_FILE too, when needed), or none of them to "
                    L"keep the existing one.");
    for (const std::wstring* v : {&url, &id, &token, &caFile})
      if (hasControlCharacter(*v))
        return refuse(install,
                      L"CONTROL_URL, GATEWAY_ID, GATEWAY_TOKEN and CA_FILE must not "
                      L"contain control characters.");
    if (std::wstring problem = controlUrlProblem(url, insecure); !problem.empty())
      return refuse(install, problem);
    if (!caFile.empty() && !fileExists(caFile))
      return refuse(install, L"CA_FILE does not name an existing file.");
  }

  DWORD error = ERROR_SUCCESS;
  const Folder state = inspectFolder(folder, error);
  if (std::wstring problem = folderProblem(state, folder, error); !problem.empty())
    return refuse(install, problem);

  if (!given) {
    if (!fileExists(config))
      return refuse(install,
                    L"The first install needs CONTROL_URL, GATEWAY_ID and GATEWAY_TOKEN, for "
                    L"example: msiexec /i tarnwick-gateway.msi /qn "
                    L"CONTROL_URL=https://control.example.net GATEWAY_ID=gw-1 "
                    L"GATEWAY_TOKEN=<token>");
    note(install, L"keeping the configuration in " + config);
  } else {
    note(install, L"writing a new configuration to " + config);
  }

  std::wstring data = folder;
  for (const std::wstring& v : {std::wstring(given ? L"1" : L"0"), url, id, token, caFile})
    data += kSep + v;
  // The deferred actions read their data from the property named after them.
  std::wstring program = property(install, L"INSTALLDIR");
  if (!program.empty() && program.back() != L'\\') program += L'\\';
  program += L"tarnwick-gateway.exe";
  const std::wstring serviceData = (insecure ? L"1" : L"0") + std::wstring(1, kSep) + program;
  // A failed first install takes back the folder it made; one that was there stays.
  const std::wstring undo = state == Folder::absent ? folder : std::wstring();
  if (MsiSetPropertyW(install, L"WriteConfig", data.c_str()) != ERROR_SUCCESS ||
      MsiSetPropertyW(install, L"UndoWriteConfig", undo.c_str()) != ERROR_SUCCESS ||
      MsiSetPropertyW(install, L"ConfigureService", serviceData.c_str()) != ERROR_SUCCESS)
    return refuse(install, L"The installer's properties cannot be set.");
  return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall WriteConfig(MSIHANDLE install) {
  const auto fields = splitData(property(install, L"CustomActionData"));
  if (fields.size() != 6) return refuse(install, L"WriteConfig was given malformed data.");
  const std::wstring& folder = fields[0];

  // Checked again: the folder may have changed since the check, and this runs as SYSTEM.
  DWORD error = ERROR_SUCCESS;
  const Folder state = inspectFolder(folder, error);
  if (std::wstring problem = folderProblem(state, folder, error); !problem.empty())
    return refuse(install, problem);
  if (DWORD r = lockFolder(folder); r != ERROR_SUCCESS)
    return refuse(install,
                  withError(L"Cannot restrict " + folder + L" to SYSTEM and Administrators", r));

  if (fields[1] != L"1") return ERROR_SUCCESS;
  std::string json = "{\"control_url\": " + jsonString(utf8(fields[2])) +
                     ",\n \"gateway_id\": " + jsonString(utf8(fields[3])) +
                     ",\n \"gateway_token\": " + jsonString(utf8(fields[4]));
  if (!fields[5].empty()) json += ",\n \"ca_file\": " + jsonString(utf8(fields[5]));
  json += "}\n";
  const std::wstring config = folder + L"\\" + kConfigName;
  if (DWORD r = writeFileReplacing(config, json); r != ERROR_SUCCESS)
    return refuse(install, withError(L"Cannot write " + config, r));
  return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall ConfigureService(MSIHANDLE install) {
  const auto fields = splitData(property(install, L"CustomActionData"));
  if (fields.size() != 2) return refuse(install, L"ConfigureService was given malformed data.");
  const bool insecure = fields[0] == L"1";
  const std::wstring& program = fields[1];
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager)
    return refuse(install, withError(L"Cannot open the service manager", GetLastError()));
  // A restart action needs the right to start the service.
  SC_HANDLE service = OpenServiceW(manager, kServiceName,
                                   SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!service) {
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    return refuse(install, withError(L"Cannot open the service TarnwickGateway", error));
  }
  // The program's path has a space: unquoted, the service manager would first try to run
  // C:\Program.exe. Windows Installer quotes it; an engine that does not (Wine's) gets it fixed.
  if (DWORD error = quoteProgramPath(service, program); error != ERROR_SUCCESS) {
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return refuse(install, withError(L"Cannot set the service's command line", error));
  }
  // A process that ends without reporting SERVICE_STOPPED (a fatal start-up error, a crash) is
  // started again: twice after 5 seconds, then once a minute; a day without failures starts
  // the count anew. A requested stop is never a failure.
  std::array<SC_ACTION, 3> actions{
      {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  const bool ok = ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!ok) return refuse(install, withError(L"Cannot set the service's recovery actions", error));

  // The gateway takes a plain-http control URL only with this variable (tests only).
  HKEY key = nullptr;
  const std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
  LONG r =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (r != ERROR_SUCCESS) return refuse(install, withError(L"Cannot open the service's key", r));
  if (insecure) {
    static const wchar_t env[] = L"TW_ALLOW_INSECURE_CONTROL=1\0";  // and the list's own end
    r = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(env),
                       sizeof env);
  } else {
    r = RegDeleteValueW(key, L"Environment");
    if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (r != ERROR_SUCCESS)
    return refuse(install, withError(L"Cannot set the service's environment", r));
  return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall RemoveConfig(MSIHANDLE install) {
  const std::wstring folder = property(install, L"CustomActionData");
  if (folder.empty()) return ERROR_SUCCESS;
  // Only what the installer and the gateway put there; anything else keeps the folder.
  auto gone = [](DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  };
  for (const wchar_t* name : {kConfigName, L"gateway.json.new", kLogName}) {
    const std::wstring file = folder + L"\\" + name;
    if (DeleteFileW(file.c_str())) continue;
    if (const DWORD error = GetLastError(); !gone(error))
      note(install, withError(L"could not remove " + file, error));
  }
  if (!RemoveDirectoryW(folder.c_str())) {
    if (const DWORD error = GetLastError(); !gone(error))
      note(install, withError(L"kept " + folder + L", which holds other files", error));
  }
  return ERROR_SUCCESS;
}

}  // extern "C"
