/*
 * Checks the generated certificates by running real TLS handshakes over loopback, and checks that
 * TempDir writes and cleans up. Each handshake puts a server and a client coroutine on one
 * io_context and returns the client's error code. In the tests, false therefore means the
 * certificate was accepted and true that the handshake failed.
 */
#include "testing/pki.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tw::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One loopback TLS handshake: the server presents `leaf`, the client expects `host`.
boost::system::error_code handshake(const Issued& leaf, std::shared_ptr<ssl::context> client,
                                    const std::string& host) {
  asio::io_context io;
  auto server_ctx = server_context(leaf);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Starts as an error, so a client that never reaches its result cannot pass for a success.
  boost::system::error_code client_ec = asio::error::would_block;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ssl::stream<tcp::socket> s(std::move(sock), *server_ctx);
        // The server's own result is ignored; the client's verdict is what the tests look at.
        co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ssl::stream<tcp::socket> s(io, *client);
        // Adds the name check to the chain check: a certificate that already failed verification
        // stays rejected, whatever its name.
        s.set_verify_callback(ssl::host_name_verification(host));
        auto [ec] = co_await s.next_layer().async_connect(acceptor.local_endpoint(),
                                                          asio::as_tuple(asio::use_awaitable));
        if (!ec) {
          std::tie(ec) = co_await s.async_handshake(ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
        }
        client_ec = ec;
        // Ends a server handshake that is still waiting for the client, so that io.run() can
        // return.
        s.next_layer().close();
      },
      asio::detached);
  io.run();
  return client_ec;
}

TEST(Pki, LeafVerifiesAgainstItsCaByNameAndAddress) {
  Pki pki;
  auto leaf = pki.issue({"control.test", "127.0.0.1"});
  EXPECT_FALSE(handshake(leaf, client_context(pki.ca_pem()), "control.test"));
  EXPECT_FALSE(handshake(leaf, client_context(pki.ca_pem()), "127.0.0.1"));
  EXPECT_FALSE(handshake(leaf, make_client_context(pki.client_settings()), "127.0.0.1"));
  // The issuer is trusted in these last two cases, so the name or address missing from the leaf is
  // what makes them fail.
  EXPECT_TRUE(handshake(leaf, client_context(pki.ca_pem()), "other.test"));
  EXPECT_TRUE(handshake(leaf, client_context(pki.ca_pem()), "127.0.0.2"));
}

// Each case has one thing wrong: the first leaf has the right issuer and address but past dates,
// the second has good dates and address but comes from the other CA.
TEST(Pki, ExpiredOrForeignCertificatesFail) {
  Pki pki, other;
  EXPECT_TRUE(handshake(pki.issue({"127.0.0.1"}, Validity::expired), client_context(pki.ca_pem()),
                        "127.0.0.1"));
  EXPECT_TRUE(handshake(other.issue({"127.0.0.1"}), client_context(pki.ca_pem()), "127.0.0.1"));
}

TEST(TempDir, WritesFilesAndRemovesThem) {
  std::filesystem::path dir;
  {
    TempDir tmp;
    // Copied out because path() refers to a member that is gone once the inner scope ends.
    dir = tmp.path();
    auto p = tmp.write("ca.pem", "abc");
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "abc");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace tw::testing
