// The deployment parser on arbitrary files: no crash, no hang, errors on one line, and every
// accepted deployment yields snapshots that are JSON objects for the right gateway.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/deployment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto d = tw::control::parseDeployment(text, error);
  if (!d) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (d->lease_seconds < 1 || d->lease_seconds > 120) __builtin_trap();
  for (const auto& g : d->gateways) {
    boost::system::error_code ec;
    auto v = boost::json::parse(tw::control::snapshotFor(*d, g), ec);
    if (ec || !v.is_object() || v.at("gateway_id") != g.id.c_str()) __builtin_trap();
    if (v.at("routes").as_array().size() != g.routes.size()) __builtin_trap();
  }
  return 0;
}
