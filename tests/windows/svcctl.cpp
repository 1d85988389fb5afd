// svcctl: a small service control client for the Windows service test. Wine's sc cannot
// interrogate, and net start/stop return before the state settles; this asks the service
// manager directly and waits for states with a bound.
//
//   svcctl query NAME                    the current status
//   svcctl start NAME SECONDS [ARG...]   start, with start parameters; watch until RUNNING,
//                                        printing each state seen
//   svcctl stop NAME                     send a stop; prints the service manager's answer
//   svcctl interrogate NAME              send an interrogation; prints the answer
//   svcctl control NAME CODE             send another code (user codes are 128..255)
//   svcctl wait NAME STATE SECONDS       poll until the service is in STATE (a name as printed)
//   svcctl waitexit PID SECONDS          wait for a process to end; prints its exit code
//
// A status is printed as one line:
//   state=RUNNING accepted=5 win32_exit=0 service_exit=0 pid=1234
// Exit status: 0 on success, 1 when the call failed or the wait ran out, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* stateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

void print(const SERVICE_STATUS& s, DWORD pid) {
  std::printf("state=%s accepted=%lu win32_exit=%lu service_exit=%lu pid=%lu\n",
              stateName(s.dwCurrentState), static_cast<unsigned long>(s.dwControlsAccepted),
              static_cast<unsigned long>(s.dwWin32ExitCode),
              static_cast<unsigned long>(s.dwServiceSpecificExitCode),
              static_cast<unsigned long>(pid));
  std::fflush(stdout);
}

int fail(const char* what) {
  std::fprintf(stderr, "svcctl: %s failed: error %lu\n", what,
               static_cast<unsigned long>(GetLastError()));
  return 1;
}

std::wstring wide(const char* s) {
  std::wstring out;
  for (; *s; ++s) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
  return out;
}

struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

bool queryStatus(SC_HANDLE service, SERVICE_STATUS& s, DWORD& pid) {
  SERVICE_STATUS_PROCESS p{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p,
                            &needed))
    return false;
  s.dwServiceType = p.dwServiceType;
  s.dwCurrentState = p.dwCurrentState;
  s.dwControlsAccepted = p.dwControlsAccepted;
  s.dwWin32ExitCode = p.dwWin32ExitCode;
  s.dwServiceSpecificExitCode = p.dwServiceSpecificExitCode;
  s.dwCheckPoint = p.dwCheckPoint;
  s.dwWaitHint = p.dwWaitHint;
  pid = p.dwProcessId;
  return true;
}

int waitExit(DWORD pid, DWORD seconds) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    // Already gone (or never there): nothing to wait for, and no code to tell.
    std::printf("exited=unknown\n");
    return 0;
  }
  const DWORD r = WaitForSingleObject(process, seconds * 1000);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (r != WAIT_OBJECT_0) {
    std::printf("running\n");
    return 1;
  }
  std::printf("exited=%lu\n", static_cast<unsigned long>(code));
  return 0;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: svcctl query|stop|interrogate NAME | start NAME SECONDS [ARG...] | control NAME "
      "CODE | wait NAME STATE SECONDS | waitexit PID SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  if (cmd == "waitexit") {
    if (argc != 4) return usage();
    return waitExit(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
  }

  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return fail("OpenSCManager");
  Handle service{OpenServiceW(manager.h, wide(argv[2]).c_str(),
                              SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP |
                                  SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL)};
  if (!service.h) return fail("OpenService");

  SERVICE_STATUS s{};
  DWORD pid = 0;
  if (cmd == "query" && argc == 3) {
    if (!queryStatus(service.h, s, pid)) return fail("QueryServiceStatusEx");
    print(s, pid);
    return 0;
  }
  if ((cmd == "stop" || cmd == "interrogate" || cmd == "control") &&
      argc == (cmd == "control" ? 4 : 3)) {
    const DWORD code = cmd == "stop"          ? SERVICE_CONTROL_STOP
                       : cmd == "interrogate" ? SERVICE_CONTROL_INTERROGATE
                                              : std::strtoul(argv[3], nullptr, 10);
    if (!ControlService(service.h, code, &s)) return fail("ControlService");
    print(s, 0);
    return 0;
  }
  if (cmd == "start" && argc >= 4) {
    const DWORD deadline = GetTickCount() + std::strtoul(argv[3], nullptr, 10) * 1000;
    std::vector<std::wstring> args;
    for (int i = 4; i < argc; ++i) args.push_back(wide(argv[i]));
    std::vector<LPCWSTR> argp;
    for (const auto& a : args) argp.push_back(a.c_str());
    if (!StartServiceW(service.h, static_cast<DWORD>(argp.size()),
                       argp.empty() ? nullptr : argp.data()))
      return fail("StartService");
    // Polled tightly, so that the short pending state is seen where it can be.
    DWORD last = 0;
    bool left = false;  // seen out of STOPPED: a STOPPED after that means the start failed
    for (;;) {
      if (!queryStatus(service.h, s, pid)) return fail("QueryServiceStatusEx");
      if (s.dwCurrentState != last) {
        print(s, pid);
        last = s.dwCurrentState;
      }
      if (s.dwCurrentState == SERVICE_RUNNING) return 0;
      if (s.dwCurrentState != SERVICE_STOPPED) left = true;
      if ((left && s.dwCurrentState == SERVICE_STOPPED) ||
          static_cast<LONG>(GetTickCount() - deadline) > 0)
        return 1;
      Sleep(1);
    }
  }
  if (cmd == "wait" && argc == 5) {
    const std::string want = argv[3];
    const DWORD deadline = GetTickCount() + std::strtoul(argv[4], nullptr, 10) * 1000;
    for (;;) {
      if (!queryStatus(service.h, s, pid)) return fail("QueryServiceStatusEx");
      if (want == stateName(s.dwCurrentState)) {
        print(s, pid);
        return 0;
      }
      if (static_cast<LONG>(GetTickCount() - deadline) > 0) {
        print(s, pid);
        return 1;
      }
      Sleep(50);
    }
  }
  return usage();
}
