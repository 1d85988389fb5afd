// The two control documents: the heartbeat encoder and the snapshot decoder. Kept apart
// from the exchange so that the decoder builds (and fuzzes) without the network stack.
#include <boost/json/basic_parser_impl.hpp>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "gateway/documents.hpp"

namespace tw::gateway {

using boost::system::error_code;

std::string encodeHeartbeat(const Heartbeat& h) {
  std::string out;
  // An estimate to save reallocations; longer identifiers just make the string grow.
  out.reserve(128 + 32 * h.tunnel_node_ids.size());
  out += "{\"active_streams\":";
  out += std::to_string(h.active_streams);
  out += ",\"bytes_in\":";
  out += std::to_string(h.bytes_in);
  out += ",\"bytes_out\":";
  out += std::to_string(h.bytes_out);
  out += ",\"status\":";
  json::append_quoted(out, h.status);
  out += ",\"tunnel_node_ids\":[";
  for (std::size_t i = 0; i < h.tunnel_node_ids.size(); ++i) {
    // A comma goes before each element but the first, so an empty list comes out as [].
    if (i > 0) out += ',';
    json::append_quoted(out, h.tunnel_node_ids[i]);
  }
  out += "],\"tunnel_online\":";
  out += h.tunnel_online ? "true" : "false";
  out += '}';
  return out;
}

namespace {

// Decodes straight from the parser's events, so that members are seen in document order
// (a later duplicate, also one spelled in another letter case, wins) and a wrong type in any
// member fails the decoding even when a later duplicate would replace it.
class SnapshotHandler {
 public:
  // The parser requires these four limits. They are set to the maximum because SnapshotDecoder
  // already bounds the input as a whole.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit SnapshotHandler(Snapshot& out) : out_(out) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  // slot() tells what the coming value would fill, and the pushed frame then tells what its
  // members mean. An object where a string, number or array belongs falls to the default and
  // fails.
  bool on_object_begin(error_code& ec) {
    switch (slot()) {
      case Slot::top:
        return push(Ctx::snapshot);
      case Slot::route:
        // The element is appended before its members arrive, so string_field and int_field can
        // write into back().
        out_.Routes.emplace_back();
        return push(Ctx::route);
      case Slot::relay:
        out_.Relays.emplace_back();
        return push(Ctx::relay);
      case Slot::skip:
        return push(Ctx::skip);
      default:
        return type_error(ec);
    }
  }
  bool on_object_end(std::size_t, error_code&) { return pop(); }

  bool on_array_begin(error_code& ec) {
    switch (slot()) {
      case Slot::routes:
        // Emptied at the start of each array, so that a duplicate key replaces the earlier list
        // instead of extending it.
        out_.Routes.clear();
        return push(Ctx::routes);
      case Slot::relays:
        out_.Relays.clear();
        return push(Ctx::relays);
      case Slot::mapping_ids:
        // back() exists here: this slot arises inside a relay frame, and on_object_begin appends
        // the relay before pushing that frame.
        out_.Relays.back().MappingIDs.clear();
        return push(Ctx::ids);
      case Slot::skip:
        return push(Ctx::skip);
      default:
        return type_error(ec);
    }
  }
  bool on_array_end(std::size_t, error_code&) { return pop(); }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    // A key may arrive in several parts, for instance when it spans two pieces of the body. They
    // are collected here, and on_key adds the last one.
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    key_.append(s);
    Frame& f = stack_.back();
    // Stores the position of the name in the list, or a negative number for an unknown key. Each
    // list must keep the order of the matching table in slot().
    switch (f.ctx) {
      case Ctx::snapshot:
        f.field = json::match_field(key_, {"gateway_id", "lease_seconds", "routes", "relays"});
        break;
      case Ctx::route:
        f.field = json::match_field(key_, {"mapping_id", "protocol", "target_addr"});
        break;
      case Ctx::relay:
        f.field = json::match_field(key_, {"node_id", "address", "server_name", "mapping_ids"});
        break;
      default:
        break;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code& ec) {
    text_.append(s);
    std::string* field = string_field();
    // No target and no skipped value means that a string stands where another type belongs.
    bool ok = field != nullptr || slot() == Slot::skip;
    if (field != nullptr) *field = std::move(text_);
    // A moved-from string has unspecified contents, so it is cleared before the next text is
    // collected.
    text_.clear();
    return ok || type_error(ec);
  }

  // The parts can be ignored because the parser delivers the finished number through one of the
  // handlers below.
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, std::string_view, error_code& ec) {
    if (std::int64_t* field = int_field()) {
      *field = i;
      return true;
    }
    if (slot() == Slot::id) {
      out_.Relays.back().MappingIDs.push_back(i);
      return true;
    }
    return slot() == Slot::skip || type_error(ec);
  }
  // Beyond the signed 64-bit range, or with a fraction or an exponent: never an integer.
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return not_integer(ec); }
  bool on_double(double, std::string_view, error_code& ec) { return not_integer(ec); }

  bool on_bool(bool, error_code& ec) { return slot() == Slot::skip || type_error(ec); }

  bool on_null(error_code&) {
    // null changes no text or number; it empties an array and fills an element with zero.
    switch (slot()) {
      case Slot::routes:
        out_.Routes.clear();
        break;
      case Slot::relays:
        out_.Relays.clear();
        break;
      case Slot::mapping_ids:
        out_.Relays.back().MappingIDs.clear();
        break;
      case Slot::route:
        out_.Routes.emplace_back();
        break;
      case Slot::relay:
        out_.Relays.emplace_back();
        break;
      case Slot::id:
        out_.Relays.back().MappingIDs.push_back(0);
        break;
      // This covers the top level too: a body that is just null succeeds and leaves the record
      // unchanged.
      default:
        break;
    }
    return true;
  }

  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  // The kind of container that is open; together with the last key it determines the Slot.
  enum class Ctx { snapshot, routes, route, relays, relay, ids, skip };
  // What the next value fills.
  enum class Slot {
    top,
    skip,
    gateway_id,
    lease_seconds,
    routes,
    relays,
    route,
    relay,
    mapping_id,
    protocol,
    target_addr,
    node_id,
    address,
    server_name,
    mapping_ids,
    id,
  };
  struct Frame {
    Ctx ctx;
    int field = -1;  // object frames: the field that the last key named
    int depth = 0;   // skip frames: nesting inside the skipped value
  };

  // Derives the target of the next value from the innermost frame. At the 7 in
  // {"relays":[{"mapping_ids":[7]}]} the stack holds snapshot, relays, relay, ids, so the slot is
  // id and on_int64 appends 7 to the last relay.
  Slot slot() const {
    if (stack_.empty()) return Slot::top;
    const Frame& f = stack_.back();
    switch (f.ctx) {
      case Ctx::snapshot: {
        static constexpr Slot s[] = {Slot::gateway_id, Slot::lease_seconds, Slot::routes,
                                     Slot::relays};
        return f.field < 0 ? Slot::skip : s[f.field];
      }
      case Ctx::route: {
        static constexpr Slot s[] = {Slot::mapping_id, Slot::protocol, Slot::target_addr};
        return f.field < 0 ? Slot::skip : s[f.field];
      }
      case Ctx::relay: {
        static constexpr Slot s[] = {Slot::node_id, Slot::address, Slot::server_name,
                                     Slot::mapping_ids};
        return f.field < 0 ? Slot::skip : s[f.field];
      }
      case Ctx::routes:
        return Slot::route;
      case Ctx::relays:
        return Slot::relay;
      case Ctx::ids:
        return Slot::id;
      case Ctx::skip:
        return Slot::skip;
    }
    return Slot::skip;
  }

  // Null when the current slot does not take a string. The pointer leads into elements of vectors
  // that may grow, so it must be used at once and not kept.
  std::string* string_field() {
    switch (slot()) {
      case Slot::gateway_id:
        return &out_.GatewayID;
      case Slot::protocol:
        return &out_.Routes.back().Protocol;
      case Slot::target_addr:
        return &out_.Routes.back().TargetAddr;
      case Slot::node_id:
        return &out_.Relays.back().NodeID;
      case Slot::address:
        return &out_.Relays.back().Address;
      case Slot::server_name:
        return &out_.Relays.back().ServerName;
      default:
        return nullptr;
    }
  }

  std::int64_t* int_field() {
    switch (slot()) {
      case Slot::lease_seconds:
        return &out_.LeaseSeconds;
      case Slot::mapping_id:
        return &out_.Routes.back().MappingID;
      default:
        return nullptr;
    }
  }

  // A skipped value takes one frame however deep it nests. For the unknown key in {"x":[[1]]} the
  // outer array pushes a skip frame with depth 0 and the inner one raises it to 1; pop then lowers
  // it to 0 and finally removes the frame.
  bool push(Ctx c) {
    if (c == Ctx::skip && !stack_.empty() && stack_.back().ctx == Ctx::skip) {
      ++stack_.back().depth;
    } else {
      stack_.push_back(Frame{c});
    }
    return true;
  }

  bool pop() {
    Frame& f = stack_.back();
    if (f.ctx == Ctx::skip && f.depth > 0)
      --f.depth;
    else
      stack_.pop_back();
    return true;
  }

  bool not_integer(error_code& ec) { return slot() == Slot::skip || type_error(ec); }

  // A handler that returns false stops the parser and must have set the error first, so the two
  // are kept together here.
  static bool type_error(error_code& ec) {
    ec = make_error_code(errc::invalid_control_document);
    return false;
  }

  // Filled while parsing, so after a failure it holds whatever was stored up to that point. It has
  // to outlive the handler.
  Snapshot& out_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string text_;
};

boost::json::parse_options parse_options() {
  boost::json::parse_options opt;
  opt.max_depth = 64;  // as every other JSON reader of the gateway
  return opt;
}

}  // namespace

// Keeps the parser and its handler out of the header. The second constructor argument of the
// parser is passed on to SnapshotHandler.
struct SnapshotDecoder::Impl {
  explicit Impl(Snapshot& out) : parser(parse_options(), out) {}
  boost::json::basic_parser<SnapshotHandler> parser;
  // Bytes offered to the parser so far, at most kSnapshotLimit.
  std::size_t fed = 0;
  // The first error stays here and decides all later calls.
  error_code ec;
};

SnapshotDecoder::SnapshotDecoder(Snapshot& out) : impl_(std::make_unique<Impl>(out)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
SnapshotDecoder::~SnapshotDecoder() = default;

bool SnapshotDecoder::write(std::string_view piece) {
  Impl& d = *impl_;
  // Once the outcome is settled, further pieces are ignored and cannot change it.
  if (d.ec || d.parser.done() || d.fed >= kSnapshotLimit) return true;
  // Cuts the piece at the limit: with 1048000 bytes fed, 576 bytes of a 1000-byte piece are taken.
  piece = piece.substr(0, kSnapshotLimit - d.fed);
  d.fed += piece.size();
  // true announces that more input may follow, so a value split between pieces is carried over to
  // the next call. Text after the first complete value is not parsed.
  d.parser.write_some(true, piece.data(), piece.size(), d.ec);
  return d.ec || d.parser.done() || d.fed >= kSnapshotLimit;
}

error_code SnapshotDecoder::finish() {
  Impl& d = *impl_;
  if (d.ec) return d.ec;
  // A number at the very end is only known to be complete at the end of the input.
  if (!d.parser.done()) d.parser.write_some(false, nullptr, 0, d.ec);
  // Covers a body that stopped early, including one cut at the limit. The error is stored, so
  // calling finish again gives the same answer.
  if (!d.ec && !d.parser.done()) d.ec = boost::json::error::incomplete;
  return d.ec;
}

error_code decodeSnapshot(std::string_view body, Snapshot& out) {
  SnapshotDecoder decoder(out);
  // The result can be dropped: finish reports an error from this call as well.
  decoder.write(body);
  return decoder.finish();
}

}  // namespace tw::gateway
