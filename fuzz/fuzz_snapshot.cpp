// The snapshot decoder on arbitrary bodies: no crash, no hang, and the same outcome whether
// the body arrives whole or in two pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/documents.hpp"

namespace {

bool same(const tw::gateway::Snapshot& a, const tw::gateway::Snapshot& b) {
  if (a.GatewayID != b.GatewayID || a.LeaseSeconds != b.LeaseSeconds ||
      a.Routes.size() != b.Routes.size() || a.Relays.size() != b.Relays.size())
    return false;
  for (std::size_t i = 0; i < a.Routes.size(); ++i) {
    const auto &x = a.Routes[i], &y = b.Routes[i];
    if (x.MappingID != y.MappingID || x.Protocol != y.Protocol || x.TargetAddr != y.TargetAddr)
      return false;
  }
  for (std::size_t i = 0; i < a.Relays.size(); ++i) {
    const auto &x = a.Relays[i], &y = b.Relays[i];
    if (x.NodeID != y.NodeID || x.Address != y.Address || x.ServerName != y.ServerName ||
        x.MappingIDs != y.MappingIDs)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tw::gateway::Snapshot whole;
  auto ec = tw::gateway::decodeSnapshot(body, whole);

  std::size_t cut = size == 0 ? 0 : data[0] % size;
  tw::gateway::Snapshot pieces;
  tw::gateway::SnapshotDecoder decoder(pieces);
  if (!decoder.write(body.substr(0, cut))) decoder.write(body.substr(cut));
  auto ec2 = decoder.finish();
  if (static_cast<bool>(ec) != static_cast<bool>(ec2)) __builtin_trap();
  if (!ec && !same(whole, pieces)) __builtin_trap();
  return 0;
}
