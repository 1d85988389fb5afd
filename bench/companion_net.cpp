#include "bench/companion_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tw::drill {

namespace {

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int boundSocket(int type, const std::string& from) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in src = address(from, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectWait(const std::string& from, const Endpoint& to, Deadline d, int receiveBuffer = 0) {
  const int fd = startConnect(from, to, receiveBuffer);
  if (fd < 0) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (!waitFor(fd, POLLOUT, d) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

Deadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

std::uint16_t freePort(bool udp) {
  const int fd = boundSocket(udp ? SOCK_DGRAM : SOCK_STREAM, "127.0.0.1");
  if (fd < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int startConnect(const std::string& from, const Endpoint& to, int receiveBuffer) {
  const int fd = boundSocket(SOCK_STREAM, from);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const sockaddr_in dst = address(to.ip, to.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int udpSocket(const std::string& from) {
  return boundSocket(SOCK_DGRAM, from);
}

bool peerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  // Readable without a hang-up: data; a read of 0 would still mean the end.
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool waitFor(int fd, short events, Deadline d) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::shared_ptr<SSL_CTX> clientContext(const std::string& caFile, bool tls13) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Floods retry a refused write with the same bytes from wherever they lie.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!caFile.empty()) {
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

std::unique_ptr<Client> Client::tcp(const std::string& from, const Endpoint& to, Deadline d) {
  const int fd = connectWait(from, to, d);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Client>(new Client(fd, nullptr));
}

std::unique_ptr<Client> Client::tls(SSL_CTX* ctx, const std::string& from, const Endpoint& to,
                                    Deadline d, int receiveBuffer) {
  // The drill's certificate names localhost.
  const std::string serverName = "localhost";
  const int fd = connectWait(from, to, d, receiveBuffer);
  if (fd < 0) return nullptr;
  SSL* ssl = SSL_new(ctx);
  std::unique_ptr<Client> c(new Client(fd, ssl));
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set1_host(ssl, serverName.c_str());
  for (;;) {
    const int r = SSL_connect(ssl);
    if (r == 1) return c;
    if (!c->retry(r, d)) return nullptr;
  }
}

Client::~Client() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Client::retry(int r, Deadline d) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return waitFor(fd_, POLLIN, d);
    case SSL_ERROR_WANT_WRITE:
      return waitFor(fd_, POLLOUT, d);
    default:
      ERR_clear_error();
      return false;
  }
}

long Client::sendNow(std::string_view data) {
  if (data.empty()) return 0;
  if (!ssl_) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  std::size_t n = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) return static_cast<long>(n);
  const int e = SSL_get_error(ssl_, 0);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return 0;
  ERR_clear_error();
  return -1;
}

bool sendAll(int fd, std::string_view data, Deadline d) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, d)) continue;
    return false;
  }
  return true;
}

bool Client::send(std::string_view data, Deadline d) {
  if (!ssl_) return sendAll(fd_, data, d);
  while (!data.empty()) {
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (r == 1) {
      data.remove_prefix(n);
      continue;
    }
    if (!retry(r, d)) return false;
  }
  return true;
}

long Client::recv(char* buf, std::size_t n, Deadline d) {
  for (;;) {
    if (!ssl_) {
      const ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) return r;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLIN, d)) continue;
      return -1;
    }
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return static_cast<long>(got);
    if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!retry(r, d)) return -1;
  }
}

int Client::http(std::string_view request, Deadline d, std::string* body) {
  if (!send(request, d)) return -1;
  std::string in;
  char buf[16384];
  std::size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const long n = recv(buf, sizeof buf, d);
    if (n <= 0 || in.size() > (1u << 20)) return -1;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) return -1;
  const int status = std::atoi(in.c_str() + 9);
  long length = -1;
  for (std::size_t p = in.find("\r\n"); p < end; p = in.find("\r\n", p + 2)) {
    const std::string_view line(in.data() + p + 2, in.size() - p - 2);
    if (iequalsPrefix(line, "content-length:")) length = std::atol(line.data() + 15);
  }
  std::string got = in.substr(end + 4);
  while (length < 0 || static_cast<long>(got.size()) < length) {
    const long n = recv(buf, sizeof buf, d);
    if (n == 0 && length < 0) break;
    if (n <= 0) return -1;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (body) *body = std::move(got);
  return status;
}

IdleFlood::IdleFlood(Plan plan) : plan_(std::move(plan)), thread_([this] { loop(); }) {}

IdleFlood::~IdleFlood() {
  stop();
}

void IdleFlood::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void IdleFlood::loop() {
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + plan_.duration;
  std::vector<int> fds;
  std::vector<pollfd> polled;
  std::size_t next = 0;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    // Those the peer closed (or refused) make room.
    polled.clear();
    for (int fd : fds) polled.push_back({fd, POLLRDHUP, 0});
    if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0) {
      fds.clear();
      for (const pollfd& p : polled) {
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          ::close(p.fd);
          ++closed_;
        } else {
          fds.push_back(p.fd);
        }
      }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t due =
        plan_.perSecond > 0
            ? std::min(plan_.maxTotal, static_cast<std::size_t>(elapsed * plan_.perSecond) + 1)
            : plan_.maxTotal;
    // At most a batch per round, so that closed ones are seen between batches.
    for (int batch = 0;
         batch < 64 && static_cast<std::size_t>(opened_) < due && fds.size() < plan_.maxHeld;
         ++batch) {
      const int fd = startConnect(plan_.from[next++ % plan_.from.size()], plan_.to);
      if (fd < 0) break;
      fds.push_back(fd);
      ++opened_;
    }
    held_ = static_cast<long>(fds.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int fd : fds) ::close(fd);
  held_ = 0;
}

}  // namespace tw::drill
