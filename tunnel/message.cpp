/*
 * Turns the handshake and stream-opening records into length-prefixed JSON frames and back. On the
 * way out, encode builds the JSON text by hand and two length bytes go in front of it. On the way
 * in, readFrame takes exactly one frame through readFull and gives the body to decode, which
 * describes the record as a small table of names, kinds and addresses. decodeFields then runs a
 * streaming parser whose handler writes straight into the record. Writes of messages on one
 * connection must not overlap, because a frame can leave in several pieces.
 */
#include "tunnel/message.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <array>
#include <initializer_list>
#include <limits>
#include <span>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One member of a record as the decoder sees it.
struct Field {
  enum Kind { text, boolean, integer };
  std::string_view name;
  Kind kind;
  // Untyped, so the kind must match the member it points to: std::string for text, bool for
  // boolean, std::int64_t for integer. The handler casts on the kind alone.
  void* target;
};

// Event handler that fills record fields straight from the parser's events. A document tree
// would fold duplicate keys together before we see them, but a later duplicate must win in
// document order, and a later null must leave an earlier value in place.
class RecordHandler {
 public:
  // basic_parser requires these four limits of its handler. At the largest value they never reject
  // anything themselves.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit RecordHandler(std::span<const Field> fields) : fields_(fields) {}

  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(ec, true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code& ec) { return open(ec, false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  // A key can arrive in several parts, so they are collected until on_key. Keys of nested objects
  // are skipped and cannot change which field is being filled.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // Stays in force until the next top-level key. A negative index marks a member that is
    // ignored, whatever its value.
    field_ = match(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (filling(Field::text)) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!scalar(ec, Field::text)) return false;
    if (filling(Field::text)) {
      text_.append(s.data(), s.size());
      // The swap replaces the field, so a later duplicate does not append to the earlier one.
      // text_ then holds the field's old value and must be cleared before the next string.
      static_cast<std::string*>(fields_[field_].target)->swap(text_);
      text_.clear();
    }
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    if (!scalar(ec, Field::integer)) return false;
    if (filling(Field::integer)) *static_cast<std::int64_t*>(fields_[field_].target) = i;
    return true;
  }
  // Above the signed 64-bit range.
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return inexact(ec); }
  // A fraction or an exponent.
  bool on_double(double, string_view, error_code& ec) { return inexact(ec); }

  bool on_bool(bool b, error_code& ec) {
    if (!scalar(ec, Field::boolean)) return false;
    if (filling(Field::boolean)) *static_cast<bool*>(fields_[field_].target) = b;
    return true;
  }
  // Leaves the field as it was; a body that is only null is accepted.
  bool on_null(error_code&) { return true; }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  int match(std::string_view key) const {
    // Records have one or two fields.
    if (fields_.size() == 1) return json::match_field(key, {fields_[0].name});
    // The table must have one or two entries; a third would never be compared.
    return json::match_field(key, {fields_[0].name, fields_[1].name});
  }

  // True while the parser is at a record member that fills a field of kind k.
  bool filling(Field::Kind k) const {
    return depth_ == 1 && field_ >= 0 && fields_[field_].kind == k;
  }

  static boost::json::error expected(Field::Kind k) {
    switch (k) {
      case Field::text: return boost::json::error::not_string;
      case Field::boolean: return boost::json::error::not_bool;
      case Field::integer: break;
    }
    return boost::json::error::not_number;
  }

  // The body must be an object, and a member that fills a field must have its type.
  bool scalar(error_code& ec, Field::Kind k) {
    // At depth 0 the scalar is the whole body, such as 5 or "x". A bare null gets through because
    // on_null does not come here.
    if (depth_ == 0) {
      ec = boost::json::error::not_object;
      return false;
    }
    // With the Ack table, {"ok":1} fails with not_bool, while {"other":1} passes because its key
    // matched nothing.
    if (depth_ == 1 && field_ >= 0 && fields_[field_].kind != k) {
      ec = expected(fields_[field_].kind);
      return false;
    }
    return true;
  }

  bool inexact(error_code& ec) {
    // The kind is checked first: 1.5 for "protocol" reports not_string, 1.5 for "mapping_id"
    // reports not_exact, and 1.5 in an ignored member passes.
    if (!scalar(ec, Field::integer)) return false;
    if (filling(Field::integer)) {
      ec = boost::json::error::not_exact;
      return false;
    }
    return true;
  }

  bool open(error_code& ec, bool object) {
    if (depth_ == 0 && !object) {
      ec = boost::json::error::not_object;
      return false;
    }
    // No field takes an object or array, so anything nested deeper than this belongs to an ignored
    // member.
    if (depth_ == 1 && field_ >= 0) {
      ec = expected(fields_[field_].kind);
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::span<const Field> fields_;
  int depth_ = 0;
  int field_ = -1;
  std::string key_;
  std::string text_;
};

error_code decodeFields(std::string_view body, std::initializer_list<Field> fields) {
  boost::json::parse_options opt;
  // The body limit already bounds the nesting; deep but ignored members stay acceptable.
  opt.max_depth = kMaxMessageBody;
  // The handler keeps only a view of the table. That holds because parsing finishes before this
  // call returns, while the caller's braced list still exists.
  boost::json::basic_parser<RecordHandler> p(opt, std::span<const Field>(fields.begin(),
                                                                          fields.size()));
  error_code ec;
  // The false says that no more input follows, so a truncated body fails instead of leaving the
  // parser waiting.
  std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  // The parser stops after one value: for {}{} it consumes 2 of 4 bytes, and the rest makes the
  // body invalid.
  if (!ec && n < body.size()) ec = boost::json::error::extra_data;
  return ec;
}

// The body is taken by value so that the coroutine frame owns it across both writes; callers pass
// a temporary.
asio::awaitable<error_code> writeFrame(Conn& conn, std::string body) {
  if (body.empty() || body.size() > kMaxMessageBody) co_return errc::invalid_tunnel_message;
  // High byte first: a body of 300 bytes gives 1 and 44.
  const std::array<unsigned char, 2> len{static_cast<unsigned char>(body.size() >> 8),
                                         static_cast<unsigned char>(body.size())};
  IoResult r = co_await writeAll(conn, asio::buffer(len));
  if (r.ec) co_return r.ec;
  r = co_await writeAll(conn, asio::buffer(body));
  co_return r.ec;
}

template <class Record>
asio::awaitable<error_code> readFrame(Conn& conn, Record& v) {
  std::array<unsigned char, 2> len;
  if (auto ec = co_await readFull(conn, asio::buffer(len))) co_return ec;
  std::size_t size = std::size_t{len[0]} << 8 | len[1];
  // Must come before the body is read, since the size comes from the other side and the buffer
  // below holds kMaxMessageBody bytes at most.
  if (size == 0 || size > kMaxMessageBody) co_return errc::invalid_tunnel_message;
  std::array<char, kMaxMessageBody> body;
  if (auto ec = co_await readFull(conn, asio::buffer(body.data(), size))) co_return ec;
  co_return decode(std::string_view(body.data(), size), v);
}

}  // namespace

std::string encode(const Hello& v) {
  std::string out = "{\"gateway_id\":";
  json::append_quoted(out, v.GatewayID);
  out += ",\"token\":";
  json::append_quoted(out, v.Token);
  out += '}';
  return out;
}

std::string encode(const Ack& v) { return v.OK ? "{\"ok\":true}" : "{\"ok\":false}"; }

std::string encode(const Open& v) {
  std::string out = "{\"mapping_id\":";
  // Written without quotes, because decode accepts only a JSON integer here.
  out += std::to_string(v.MappingID);
  out += ",\"protocol\":";
  json::append_quoted(out, v.Protocol);
  out += '}';
  return out;
}

error_code decode(std::string_view body, Hello& v) {
  return decodeFields(body, {{"gateway_id", Field::text, &v.GatewayID},
                             {"token", Field::text, &v.Token}});
}

error_code decode(std::string_view body, Ack& v) {
  // A null or missing "ok" keeps the old value, so an Ack reused after a true would still read as
  // true.
  return decodeFields(body, {{"ok", Field::boolean, &v.OK}});
}

error_code decode(std::string_view body, Open& v) {
  return decodeFields(body, {{"mapping_id", Field::integer, &v.MappingID},
                             {"protocol", Field::text, &v.Protocol}});
}

asio::awaitable<error_code> message(Conn& conn, const Hello& v) {
  // The record is encoded during the call itself, so only the connection has to outlive the
  // returned awaitable.
  return writeFrame(conn, encode(v));
}
asio::awaitable<error_code> message(Conn& conn, const Ack& v) {
  // Still two writes, but handed over together: on a stream the body's frame is queued right
  // behind the length's, and both leave in one write of the tunnel.
  const std::string body = encode(v);
  const std::array<unsigned char, 2> len{static_cast<unsigned char>(body.size() >> 8),
                                         static_cast<unsigned char>(body.size())};
  // These buffers only point at len and body, which live in this frame until the write completes.
  // The length must come first; for {"ok":true} it is 0 and 11.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(len), asio::buffer(body)};
  IoResult r = co_await conn.write_all(pieces);
  co_return r.ec;
}
std::string messageBytes(const Open& v) {
  std::string body = encode(v);
  // The empty string is the only sign of failure, so a caller has to test for it before sending.
  if (body.empty() || body.size() > kMaxMessageBody) return {};
  std::string out;
  out.reserve(2 + body.size());
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xff);
  out += body;
  return out;
}

asio::awaitable<error_code> message(Conn& conn, const Open& v) {
  return writeFrame(conn, encode(v));
}

asio::awaitable<error_code> readMessage(Conn& conn, Hello& v) { return readFrame(conn, v); }
asio::awaitable<error_code> readMessage(Conn& conn, Ack& v) { return readFrame(conn, v); }
asio::awaitable<error_code> readMessage(Conn& conn, Open& v) { return readFrame(conn, v); }

asio::awaitable<IoResult> writeAll(Conn& conn, asio::const_buffer data) {
  IoResult total;
  while (data.size() > 0) {
    IoResult r = co_await conn.write_some(data);
    // Counted before the error check, so bytes taken by a write that then failed are included.
    total.n += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
    // Without this check, a connection that takes nothing and reports no error would keep the loop
    // running forever.
    if (r.n == 0) {
      total.ec = errc::short_write;
      break;
    }
    // Moves the start forward: after 4 of 10 bytes, the next write is offered the remaining 6.
    data += r.n;
  }
  co_return total;
}

asio::awaitable<error_code> readFull(Conn& conn, asio::mutable_buffer buf) {
  while (buf.size() > 0) {
    // Never asks for more than is still missing, so bytes of the next frame stay in the connection
    // for the next reader.
    IoResult r = co_await conn.read_some(buf);
    if (r.ec) co_return r.ec;
    buf += r.n;
  }
  co_return error_code{};
}

}  // namespace tw::tunnel
