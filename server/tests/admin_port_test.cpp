// The relay's admin port on the server core. It lives here rather than with the relay's own
// tests because what it checks is how the core's slots are shared on a loopback port.
#include "relay/admin.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tw::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::unique_ptr<tcp::socket> connectTo(asio::io_context& io, std::uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{20, 0};
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Everything the server sends until it closes.
std::string exchange(asio::io_context& io, std::uint16_t port, std::string_view request) {
  auto s = connectTo(io, port);
  asio::write(*s, asio::buffer(request));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) got.append(buf, s->read_some(asio::buffer(buf), ec));
  return got;
}

// Connections that send nothing used to hold every slot, so that scrapes were reset.
TEST(AdminPort, IdleConnectionsDoNotKeepAScrapeOut) {
  asio::io_context io;
  AdminServer admin(io.get_executor(), [] { return std::string("up 1\n"); });
  ASSERT_FALSE(admin.listen({asio::ip::make_address("127.0.0.1"), 0}));
  std::thread thread([&] { io.run(); });

  asio::io_context clients;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < admin.maxConnections + 16; ++i)
    idle.push_back(connectTo(clients, admin.port()));
  for (int i = 0; i < 3; ++i) {
    const std::string got =
        exchange(clients, admin.port(), "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("tarnwick_relay_admin_connections_total{outcome=\"evicted\"} "),
              std::string::npos)
        << got;
  }
  // The oldest idle connections made room.
  char c;
  boost::system::error_code ec;
  idle.front()->read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  std::promise<void> closed;
  asio::co_spawn(io, admin.close(), [&](std::exception_ptr) { closed.set_value(); });
  EXPECT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
  thread.join();
}

}  // namespace
}  // namespace tw::relay
