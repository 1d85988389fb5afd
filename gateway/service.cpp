#include "gateway/service.hpp"

#include <csignal>

namespace tw::gateway {

std::pair<bool, boost::system::error_code> runPlatformService(const GatewayRoutine&) {
  return {false, {}};
}

ConsoleScope::ConsoleScope(boost::asio::any_io_executor ex)
    : scope_(ex), signals_(ex, SIGINT, SIGTERM) {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) scope_.cancel();
  });
}

void ConsoleScope::finish() {
  scope_.cancel();
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

void ConsoleScope::stop() {
  finish();
  boost::system::error_code ignored;
  signals_.clear(ignored);
}

}  // namespace tw::gateway
