// Temporary stand-in for the Windows hosting layer so that the cross build links: console
// mode only, and the console scope is cancelled by finish() alone.
#include "gateway/service.hpp"

namespace tw::gateway {

std::pair<bool, boost::system::error_code> runPlatformService(const GatewayRoutine&) {
  return {false, {}};
}

struct ConsoleScope::Platform {};

ConsoleScope::ConsoleScope(boost::asio::any_io_executor ex)
    : scope_(ex), platform_(std::make_unique<Platform>()) {}

ConsoleScope::~ConsoleScope() = default;

void ConsoleScope::finish() {
  scope_.cancel();
}

void ConsoleScope::stop() {
  finish();
}

}  // namespace tw::gateway
