// The service-mode decision on its own: given what the process list says about this process's
// parent, is the process a service? Kept apart from the Windows queries so that every platform
// can test the rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::gateway {

// The parent's entry in the system process list: its image name as the list gives it (UTF-16,
// no path) and its session.
struct ParentProcess {
  std::u16string_view imageName;
  std::uint32_t sessionId = 0;
};

// A service exactly when the parent was found, is "services.exe" (letter case aside) and runs in
// session 0, where Windows keeps every service. Wine runs its service manager in the user's
// session, so `underWine` accepts any session there. No parent in the list: console mode.
bool startedByServiceManager(const std::optional<ParentProcess>& parent, bool underWine);

}  // namespace tw::gateway
