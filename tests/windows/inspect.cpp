// inspect: what the installer test reads back from Windows (run under Wine by
// tests/windows/msi_test.sh).
//
//   inspect service NAME    the registered command line, start type and account, one per line:
//                           cmd=... / start=auto|demand|disabled|... / account=...
//   inspect failure NAME    the recovery settings: reset=SECONDS actions=restart/5000,...
//   inspect acl PATH        owner and access list of a file or folder, as SDDL
//
// Exit status: 0 on success, 1 when a call failed, 2 on a usage error.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each byte becomes one wide character of the same value. The step through unsigned char keeps
// bytes from 0x80 up from being sign-extended where char is signed: 0xE9 gives 0x00E9, not 0xFFE9.
std::wstring wide(const char* s) {
  std::wstring out;
  for (; *s; ++s) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
  return out;
}

// Takes the error as an argument, so that callers can fetch it before clean-up calls replace it.
// The returned 1 serves directly as the exit status.
int fail(const char* what, DWORD error) {
  std::fprintf(stderr, "inspect: %s failed: error %lu\n", what, static_cast<unsigned long>(error));
  return 1;
}

const char* startName(DWORD start) {
  switch (start) {
    case SERVICE_AUTO_START:
      return "auto";
    case SERVICE_DEMAND_START:
      return "demand";
    case SERVICE_DISABLED:
      return "disabled";
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
    default:
      return "unknown";
  }
}

const char* actionName(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_NONE:
      return "none";
    case SC_ACTION_RESTART:
      return "restart";
    case SC_ACTION_REBOOT:
      return "reboot";
    case SC_ACTION_RUN_COMMAND:
      return "command";
    default:
      return "unknown";
  }
}

// Both queries share the handles: failureActions picks the recovery settings over the basic
// configuration. Once the service is open, success and failure alike run down to the two closes at
// the end.
int service(const char* name, bool failureActions) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return fail("OpenSCManager", GetLastError());
  SC_HANDLE svc = OpenServiceW(manager, wide(name).c_str(), SERVICE_QUERY_CONFIG);
  if (!svc) {
    // Saved first, since closing the manager may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    return fail("OpenService", error);
  }
  // The strings and the action array that the results point to lie in this same buffer, so it must
  // live until they are printed. A result that does not fit makes the query fail; there is no
  // retry with a larger size.
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  int rc = 0;
  if (!failureActions) {
    if (QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      // A null account prints as an empty value, so the output keeps its three lines.
      std::printf("cmd=%ls\nstart=%s\naccount=%ls\n", config->lpBinaryPathName,
                  startName(config->dwStartType),
                  config->lpServiceStartName ? config->lpServiceStartName : L"");
    } else {
      rc = fail("QueryServiceConfig", GetLastError());
    }
  } else if (QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &needed)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    std::printf("reset=%lu actions=", static_cast<unsigned long>(fa->dwResetPeriod));
    // The comma goes before every entry but the first: a restart after 5000 ms and then no action
    // print as "restart/5000,none/0". With no actions the value stays empty.
    for (DWORD i = 0; i < fa->cActions; ++i)
      std::printf("%s%s/%lu", i ? "," : "", actionName(fa->lpsaActions[i].Type),
                  static_cast<unsigned long>(fa->lpsaActions[i].Delay));
    std::printf("\n");
  } else {
    rc = fail("QueryServiceConfig2", GetLastError());
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(manager);
  return rc;
}

int acl(const char* path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // This call returns its error directly instead of through GetLastError. The owner and list
  // pointers can be null because both are read from the descriptor, which the caller must free.
  const DWORD error = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &sd);
  if (error != ERROR_SUCCESS) return fail("GetNamedSecurityInfo", error);
  LPWSTR text = nullptr;
  const bool ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  // Read before LocalFree can change it; the value means something only if the conversion failed.
  const DWORD convertError = GetLastError();
  LocalFree(sd);
  if (!ok) return fail("ConvertSecurityDescriptorToStringSecurityDescriptor", convertError);
  std::printf("%ls\n", text);
  LocalFree(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: inspect service|failure NAME | acl PATH\n");
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "service") return service(argv[2], false);
  if (cmd == "failure") return service(argv[2], true);
  if (cmd == "acl") return acl(argv[2]);
  // Reached with the right argument count but an unknown command.
  std::fprintf(stderr, "usage: inspect service|failure NAME | acl PATH\n");
  return 2;
}
