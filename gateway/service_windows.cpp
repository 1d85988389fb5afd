// Hosting on Windows: the service-mode check, the service control dispatcher bridged to the
// handler's two queues, and the console control events that stand for the interrupt and
// terminate signals in console mode.
#include <windows.h>
#include <winternl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/service.hpp"
#include "gateway/service_detect.hpp"
#include "gateway/service_handler.hpp"

namespace tw::gateway {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr wchar_t kServiceNameW[] = L"TarnwickGateway";
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
// The process list grows while we size it; a machine whose list outgrows every retry is not
// one we can make a decision on.
constexpr int kListAttempts = 16;
// Controls the handler has not taken yet. The control thread never waits for the handler, so
// they queue here; a stop that is running takes no more, and the rest of a flood is dropped.
constexpr std::size_t kPendingControls = 64;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

error_code lastError() {
  return {static_cast<int>(GetLastError()), boost::system::system_category()};
}

error_code ntError(NTSTATUS status) {
  return {static_cast<int>(RtlNtStatusToDosError(status)), boost::system::system_category()};
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the service manager started this process: looks its parent up in the system
// process list. Only a failure of the two queries is an error.
std::pair<bool, error_code> detectServiceMode() {
  PROCESS_BASIC_INFORMATION self{};
  NTSTATUS st = NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &self,
                                          sizeof self, nullptr);
  if (!NT_SUCCESS(st)) return {false, ntError(st)};
  const ULONG_PTR parentId = self.InheritedFromUniqueProcessId;

  // Entries hold pointers and 64-bit counters: keep the buffer aligned for them.
  std::vector<ULONGLONG> list;
  ULONG size = 256 * 1024;
  for (int attempt = 0;; ++attempt) {
    list.resize(size / sizeof(ULONGLONG) + 1);
    ULONG needed = 0;
    st = NtQuerySystemInformation(SystemProcessInformation, list.data(),
                                  static_cast<ULONG>(list.size() * sizeof(ULONGLONG)), &needed);
    if (st == kInfoLengthMismatch && attempt + 1 < kListAttempts) {
      size = std::max(size * 2, needed + 64 * 1024);
      continue;
    }
    if (!NT_SUCCESS(st)) return {false, ntError(st)};
    break;
  }

  std::optional<ParentProcess> parent;
  const auto* base = reinterpret_cast<const unsigned char*>(list.data());
  for (std::size_t offset = 0;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(base + offset);
    if (reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId) == parentId) {
      const auto* name = reinterpret_cast<const char16_t*>(entry->ImageName.Buffer);
      parent = ParentProcess{
          name ? std::u16string_view(name, entry->ImageName.Length / 2) : std::u16string_view(),
          entry->SessionId};
      break;
    }
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  return {startedByServiceManager(parent, underWine()), {}};
}

class HostCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnwick-service"; }
  std::string message(int) const override { return "gateway routine failed"; }
};

const HostCategory& hostCategory() {
  static const HostCategory c;
  return c;
}

std::string utf8(const wchar_t* s) {
  if (!s) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The one service of this process. The dispatcher's callbacks carry no context of their own,
// so the service main function finds it through `theHost`. Never freed: a routine that
// overran the stop bound still runs on the pool while the process ends.
struct ServiceHost {
  explicit ServiceHost(const GatewayRoutine& run) { service.run = run; }

  asio::io_context io;
  ControlQueue requests{io, 0};
  StatusQueue status{io, 0};
  asio::experimental::concurrent_channel<void(error_code, ControlRequest)> pending{
      io, kPendingControls};
  GatewayService service;
  SERVICE_STATUS_HANDLE handle = nullptr;
  error_code registration;
  ServiceResult result;
  std::exception_ptr executeFailed;
  std::vector<std::thread> pool;
};

ServiceHost* theHost = nullptr;

void report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted, DWORD checkPoint,
            DWORD waitHint, DWORD win32ExitCode = NO_ERROR, DWORD serviceExitCode = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = win32ExitCode;
  s.dwServiceSpecificExitCode = serviceExitCode;
  s.dwCheckPoint = checkPoint;
  s.dwWaitHint = waitHint;
  SetServiceStatus(handle, &s);
}

// Runs on the system's control thread, which must not wait: the control is queued on the
// pool, and the answer is always NO_ERROR.
DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* host = static_cast<ServiceHost*>(context);
  ControlRequest request;
  request.code = control;
  request.eventType = eventType;
  request.eventData = eventData;
  // Posted rather than sent from here: a waiting receiver would otherwise resume on this
  // thread.
  asio::post(host->io, [host, request] { host->pending.try_send(error_code{}, request); });
  return NO_ERROR;
}

// Hands the queued controls to the handler one at a time, in order.
asio::awaitable<void> forwardControls(ServiceHost& host) {
  for (;;) {
    auto [ec, request] = co_await host.pending.async_receive(kUse);
    if (ec) co_return;
    auto [sent] = co_await host.requests.async_send(error_code{}, request, kUse);
    if (sent) co_return;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  ServiceHost& host = *theHost;
  host.handle = RegisterServiceCtrlHandlerExW(kServiceNameW, controlHandler, &host);
  if (!host.handle) {
    host.registration = lastError();
    return;
  }

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));

  asio::co_spawn(host.io, forwardControls(host), asio::detached);
  asio::co_spawn(host.io, host.service.Execute(std::move(args), host.requests, host.status),
                 [&host](std::exception_ptr e, ServiceResult result) {
                   host.result = result;
                   host.executeFailed = e;
                   // Ends the report loop below; controls not taken stay where they are.
                   host.pending.close();
                   host.requests.close();
                   host.status.close();
                 });

  // Like the console: one pool of threads, one per core, runs every task.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) host.pool.emplace_back([&host] { host.io.run(); });

  // This thread passes the handler's reports on, one at a time, until the handler returns.
  for (;;) {
    std::future<ServiceStatus> next = host.status.async_receive(asio::use_future);
    ServiceStatus s;
    try {
      s = next.get();
    } catch (const boost::system::system_error&) {
      break;
    }
    report(host.handle, s.state, s.acceptedControls, s.checkPoint, s.waitHint);
  }

  if (host.result.serviceSpecific)
    report(host.handle, SERVICE_STOPPED, 0, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR,
           host.result.exitCode);
  else
    report(host.handle, SERVICE_STOPPED, 0, 0, 0);
}

}  // namespace

std::pair<bool, error_code> runPlatformService(const GatewayRoutine& run) {
  auto [service, err] = detectServiceMode();
  if (err) return {true, err};
  if (!service) return {false, {}};

  theHost = new ServiceHost(run);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceNameW), serviceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return {true, lastError()};
  if (theHost->registration) return {true, theHost->registration};
  if (theHost->service.failure || theHost->executeFailed) return {true, {1, hostCategory()}};
  return {true, {}};
}

void notifyServiceManager(const char*) {}

namespace {

// The console control handler has no context either. Guarded, so that an event racing with
// stop() either finds the scope alive or finds none.
std::mutex consoleMutex;
CancelScope* consoleScope = nullptr;
asio::any_io_executor consoleExecutor;
bool consoleFired = false;

BOOL WINAPI consoleHandler(DWORD event) {
  bool terminate = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      terminate = true;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(consoleMutex);
    if (!consoleScope) return FALSE;
    if (!consoleFired) {
      consoleFired = true;
      // Cancelled on the pool: waiters resume there, not on the system's event thread.
      asio::post(consoleExecutor, [scope = consoleScope] { scope->cancel(); });
    }
  }
  // Returning from a close, log-off or shutdown event lets the system end the process at
  // once; holding the event keeps the orderly stop going until the process ends by itself.
  if (terminate)
    for (;;) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct ConsoleScope::Platform {
  bool registered = false;
};

ConsoleScope::ConsoleScope(boost::asio::any_io_executor ex)
    : scope_(ex), platform_(std::make_unique<Platform>()) {
  std::lock_guard lock(consoleMutex);
  consoleScope = &scope_;
  consoleExecutor = ex;
  consoleFired = false;
  // Without a handler the events keep their default action: Ctrl+C still ends the process,
  // only not in order.
  platform_->registered = SetConsoleCtrlHandler(consoleHandler, TRUE) != FALSE;
  if (!platform_->registered) consoleScope = nullptr;
}

ConsoleScope::~ConsoleScope() {
  stop();
}

void ConsoleScope::finish() {
  scope_.cancel();
}

void ConsoleScope::stop() {
  finish();
  std::lock_guard lock(consoleMutex);
  if (consoleScope == &scope_) {
    consoleScope = nullptr;
    consoleExecutor = {};
  }
  if (platform_->registered) SetConsoleCtrlHandler(consoleHandler, FALSE);
  platform_->registered = false;
}

}  // namespace tw::gateway
