// Blocking clients of the companion drill: the strangers that attack the relay and the control
// plane, and the legitimate requests made while they do. Every socket is bound to a source
// address of its own on 127.0.0.0/8 before it connects, so that the programs can tell the
// attackers from the legitimate peers, and every call is bounded by a deadline.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tw::drill {

using Deadline = std::chrono::steady_clock::time_point;

Deadline in(std::chrono::milliseconds d);

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

// A port on 127.0.0.1 that is free at the moment of the call (TCP or UDP).
std::uint16_t freePort(bool udp = false);

// A non-blocking TCP socket bound to `from` whose connect to `to` has begun; -1 on failure.
// The connect completes (or fails) in the background. A `receiveBuffer` above 0 is set
// before the connect, so that the window offered to the peer stays that small.
int startConnect(const std::string& from, const Endpoint& to, int receiveBuffer = 0);

// Writes all of `data` to a non-blocking socket; false on failure or at the deadline.
bool sendAll(int fd, std::string_view data, Deadline d);

// A UDP socket bound to `from` (any port); -1 on failure.
int udpSocket(const std::string& from);

// Whether the peer has closed or reset `fd` (without consuming data).
bool peerGone(int fd);

// A client TLS context: TLS 1.2 or newer (only 1.3 when `tls13`), verifying the peer against
// the CA file when one is given.
std::shared_ptr<SSL_CTX> clientContext(const std::string& caFile, bool tls13 = false);

// One connection, plain TCP or TLS, on a non-blocking socket driven by poll.
class Client {
 public:
  // nullptr when the connect (or the handshake) fails or the deadline passes.
  static std::unique_ptr<Client> tcp(const std::string& from, const Endpoint& to, Deadline d);
  static std::unique_ptr<Client> tls(SSL_CTX* ctx, const std::string& from, const Endpoint& to,
                                     Deadline d, int receiveBuffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // All of `data`, or false.
  bool send(std::string_view data, Deadline d);
  // Bytes read (> 0), 0 at the end of the stream, -1 on failure or at the deadline.
  long recv(char* buf, std::size_t n, Deadline d);
  // As much of `data` as the connection takes now; -1 once it failed.
  long sendNow(std::string_view data);

  // Sends a request and reads the answer's status line and body (Content-Length or up to the
  // end of the stream). The status, or -1.
  int http(std::string_view request, Deadline d, std::string* body = nullptr);

 private:
  Client(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Waits for what OpenSSL asked for after `r`; false on failure or at the deadline.
  bool retry(int r, Deadline d);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Waits until `fd` is ready for `events`; false at the deadline.
bool waitFor(int fd, short events, Deadline d);

// Plain TCP connections that send nothing, opened at a pace from a set of source addresses
// and held until the peer closes them or the flood ends; on a thread of its own, bounded in
// count and time.
class IdleFlood {
 public:
  struct Plan {
    std::vector<std::string> from;  // source addresses, used in turn
    Endpoint to;
    double perSecond = 0;                       // 0: as fast as the limits below allow
    std::size_t maxHeld = 100000;               // open at once
    std::size_t maxTotal = 100000;              // opened in all
    std::chrono::milliseconds duration{10000};  // then every connection is closed
  };
  explicit IdleFlood(Plan plan);
  ~IdleFlood();
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  // Ends the flood and closes every connection.
  void stop();
  long opened() const { return opened_; }
  long closedByPeer() const { return closed_; }
  long held() const { return held_; }

 private:
  void loop();
  Plan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0}, closed_{0}, held_{0};
  std::thread thread_;
};

}  // namespace tw::drill
