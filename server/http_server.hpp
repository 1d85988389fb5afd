// The HTTP/1.1 server core of the companions' listeners: the control plane's API and the
// relay's admin port.
//
// Such a listener faces whoever can reach it, and everything a stranger sends costs memory,
// a descriptor and a slot until the server lets go. So nothing about a request is left
// unbounded: the read buffer, the header, the body, the chunk framing and trailers (which
// the HTTP parser bounds only through the buffer they sit in), the bytes one request may
// consume, and the time for each step. A connection that has not authenticated gets short
// limits and is closed after its first refused request; one that has keeps the long idle
// time that lets a gateway reuse it from cycle to cycle. Slots are shared out per source
// address (`Admission`), with a reserve for sources that authenticated before, and when the
// pool is full the oldest connection that has not yet sent a whole request makes room for
// the newcomer: holding a slot then takes a steady stream of fresh connections rather than
// a few idle ones.
//
// The handler sees one whole request at a time and answers with a response and a few flags;
// it runs on the server's executor, never concurrently with itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/admission.hpp"
#include "server/descriptors.hpp"

namespace tw::server {

namespace http = boost::beast::http;

// How big one request may be.
struct RequestLimits {
  std::uint32_t header = 8 * 1024;  // the request line and the header fields
  std::uint64_t body = 64 * 1024;   // the body, after any chunked framing is taken off
  // Chunk-size lines and trailers of one request together. Chunk extensions are refused.
  std::size_t framing = 16 * 1024;
};

// Reads requests out of a buffer of its own, one after the other, without any I/O: the
// server fills it from the connection and the fuzz target from arbitrary bytes, so both run
// the same parser with the same limits. The buffer holds at most `header + framing` bytes,
// and one request consumes at most `header + body + framing`: a chunk-size line or trailers
// that never end fill the buffer and are refused, they never grow it.
class RequestReader {
 public:
  enum class State { more, done, failed };

  explicit RequestReader(const RequestLimits& limits);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next bytes from the peer, at most `want`; empty only when the buffer is
  // full, which parse() has reported as a failure by then.
  boost::asio::mutable_buffer prepare(std::size_t want = 4096);
  void commit(std::size_t n);

  // Parses what is buffered: `more` until a request is whole (`done`) or refused (`failed`).
  State parse();

  // Whether a byte of the current request is in (pipelined bytes count for the next one).
  bool begun() const;
  // Bytes buffered and not yet parsed.
  std::size_t buffered() const { return buffer_.size(); }

  // After `done`: the request. The reader goes on with the next one.
  http::request<http::string_body> release();
  // After `failed`: the status to answer with (400, 413 or 431).
  http::status refusal() const { return refusal_; }

 private:
  void next();
  State fail(http::status s);

  RequestLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> on_chunk_;
  std::uint64_t consumed_ = 0;  // by the current request
  State state_ = State::more;
  http::status refusal_ = http::status::bad_request;
};

// One request as the handler sees it.
struct HttpRequest {
  http::request<http::string_body> message;
  boost::asio::ip::address peer;
  bool loopback = false;  // the peer is on loopback (127.0.0.0/8, ::1, or mapped)
};

// The handler's answer.
struct HttpReply {
  http::response<http::string_body> message;
  // The request proved who sent it: the connection keeps the long limits from now on and
  // its source may use the reserved slots.
  bool authenticated = false;
  // The answer is held this long before it is sent (failure drills).
  std::chrono::milliseconds stall{0};
  // The connection closes after this answer. It also closes when the request asked for
  // it, and after any answer of 400 or above to a connection that has not authenticated.
  bool close = false;
};

using HttpHandler = std::function<HttpReply(HttpRequest&)>;

// The time limits of one connection in one state.
struct Deadlines {
  std::chrono::milliseconds wait;     // until the first byte of the next request
  std::chrono::milliseconds request;  // for the whole request once that byte is in
  std::chrono::milliseconds write;    // for one answer
};

// The defaults are the control plane's: 8 KiB of headers, 64 KiB of body, 10 s to send a
// request once begun and 30 s of idle keep-alive for an authenticated gateway (longer than
// its 10 s cycle), 256 connections.
struct HttpSettings {
  RequestLimits limits;
  std::chrono::milliseconds handshake{5000};  // TLS, from the accept
  Deadlines stranger{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                     std::chrono::milliseconds(5000)};
  Deadlines authenticated{std::chrono::milliseconds(30000), std::chrono::milliseconds(10000),
                          std::chrono::milliseconds(10000)};
  // After the last answer, what the client still sends is read and dropped for this long
  // (and up to linger_bytes) before the connection closes: closing with unread input would
  // reset the connection and could destroy the answer before the client reads it.
  std::chrono::milliseconds linger{2000};
  std::size_t linger_bytes = 256 * 1024;
  Admission::Limits admission{.total = 256, .per_source = 16, .reserved = 64};
  // A full pool closes the oldest connection that has not sent a whole request (and whose
  // source is not trusted, unless the newcomer's is) to make room.
  bool evict_unproven = true;
  // After a failed accept (out of descriptors, say), instead of spinning.
  std::chrono::milliseconds accept_pause{100};
};

struct HttpServerOptions {
  HttpSettings settings;
  std::shared_ptr<boost::asio::ssl::context> tls;  // plain HTTP when empty
  // When given, each connection holds one descriptor of it; without one it is closed at once.
  DescriptorBudget* descriptors = nullptr;
  // The Server field of the answers the core writes itself (refusals); none when empty.
  std::string name;
};

class HttpServer {
 public:
  // Counters since the start; readable from any thread.
  struct Stats {
    std::uint64_t accepted = 0;  // connections served
    std::uint64_t refused = 0;   // closed at once: over a share, the pool or the descriptors
    std::uint64_t evicted = 0;   // closed to make room before they sent a whole request
    std::uint64_t open = 0;      // holding a slot now
  };

  // Everything runs on `ex`; give a strand where the executor has several threads.
  HttpServer(boost::asio::any_io_executor ex, HttpHandler handler, HttpServerOptions options);
  // Call close() first while the executor runs; once it has stopped, destruction is enough.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; accepting starts on the executor. Call once.
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& at);
  // Where listen() bound (the port it was given, when that was 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return bound_; }

  // Stops accepting, closes every connection (answers in flight are cut) and waits until
  // every connection task has ended. From any executor; idempotent.
  boost::asio::awaitable<void> close();

  Stats stats() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  boost::asio::ip::tcp::endpoint bound_;
};

}  // namespace tw::server
