// The two documents of the control exchange: the configuration snapshot (fetched) and the
// heartbeat (posted), with their wire forms.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::gateway {

// Only this much of a snapshot body is ever offered to the decoder.
inline constexpr std::size_t kSnapshotLimit = 1048576;

struct RouteConfig {
  std::int64_t MappingID = 0;  // "mapping_id"
  std::string Protocol;        // "protocol"
  std::string TargetAddr;      // "target_addr"
};

struct RelayConfig {
  std::string NodeID;                    // "node_id"
  std::string Address;                   // "address"
  std::string ServerName;                // "server_name"
  std::vector<std::int64_t> MappingIDs;  // "mapping_ids"
};

struct Snapshot {
  std::string GatewayID;            // "gateway_id"
  std::int64_t LeaseSeconds = 0;    // "lease_seconds"
  std::vector<RouteConfig> Routes;  // "routes"
  std::vector<RelayConfig> Relays;  // "relays"
};

// The heartbeat document's values, written under the same keys.
struct Heartbeat {
  std::int64_t active_streams = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string status;
  std::vector<std::string> tunnel_node_ids;
  bool tunnel_online = false;
};

// Compact JSON, members in ascending byte order of their keys, `tunnel_node_ids` as []
// when empty.
std::string encodeHeartbeat(const Heartbeat& h);

// Decodes the first JSON value of a snapshot body into `out` (which should be fresh):
// only the first kSnapshotLimit bytes count; unknown keys are ignored at every level; keys
// match exactly first, otherwise without regard to ASCII case; a later duplicate wins; null
// changes nothing (an array field becomes empty); integers must be integer literals within
// the signed 64-bit range; a value of a wrong type anywhere fails the whole decoding.
boost::system::error_code decodeSnapshot(std::string_view body, Snapshot& out);

// The same decoding for a body that arrives in pieces, so that reading can stop as soon as
// the first value is complete.
class SnapshotDecoder {
 public:
  explicit SnapshotDecoder(Snapshot& out);
  ~SnapshotDecoder();
  SnapshotDecoder(const SnapshotDecoder&) = delete;
  SnapshotDecoder& operator=(const SnapshotDecoder&) = delete;

  // Offers the next piece of the body; true when nothing more is needed (the value is
  // complete, decoding failed, or the byte limit is reached).
  bool write(std::string_view piece);
  // The body ended: the outcome of the decoding.
  boost::system::error_code finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::gateway
