#include "gateway/service_detect.hpp"

namespace tw::gateway {

namespace {

// ASCII case folding is enough: the one name we look for is ASCII, and a non-ASCII unit can
// never match it.
bool equalsIgnoringCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

}  // namespace

bool startedByServiceManager(const std::optional<ParentProcess>& parent, bool underWine) {
  if (!parent) return false;
  if (!equalsIgnoringCase(parent->imageName, "services.exe")) return false;
  return parent->sessionId == 0 || underWine;
}

}  // namespace tw::gateway
