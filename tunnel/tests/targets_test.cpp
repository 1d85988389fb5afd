/*
 * Pins down which local targets a route table may hold and how a missing route reads back. One
 * table-driven test feeds single-entry tables to the validator and compares error codes, a second
 * covers whole tables, and the last fixes lookup and equality, which work on the stored strings
 * without parsing them.
 */
#include "tunnel/targets.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace tw::tunnel {
namespace {

TEST(ValidateTargets, AppliesTheLocalTargetPolicy) {
  const auto unauthorized = ErrUnauthorized;
  const boost::system::error_code invalid = errc::invalid_local_target;
  const boost::system::error_code notPrivate = errc::local_target_not_private;
  struct Case {
    std::int64_t id;
    const char* protocol;
    const char* address;
    // A default-constructed error_code means success, so {} in a row says the entry is accepted.
    boost::system::error_code want;
  };
  const Case cases[] = {
      {7, "tcp", "10.1.2.3:80", {}},
      {7, "udp", "[fd00::1]:53", {}},
      {7, "tcp", "127.0.0.1:65535", {}},
      {7, "tcp", "172.31.255.254:1", {}},
      {7, "udp", "192.168.1.1:+53", {}},  // a signed decimal port
      {7, "tcp", "[::1]:22", {}},
      {7, "tcp", "[::ffff:10.0.0.1]:80", {}},
      {7, "tcp", "[::ffff:8.8.8.8]:80", notPrivate},
      {0, "tcp", "10.1.2.3:80", unauthorized},
      {-3, "tcp", "10.1.2.3:80", unauthorized},
      {7, "sctp", "10.1.2.3:80", unauthorized},
      {7, "TCP", "10.1.2.3:80", unauthorized},
      {7, "", "", unauthorized},
      {7, "tcp", "127.0.0.1:0", invalid},
      {7, "tcp", "127.0.0.1:65536", invalid},
      {7, "tcp", "127.0.0.1:http", invalid},
      {7, "tcp", "127.0.0.1", invalid},
      {7, "tcp", "fd00::1:53", invalid},
      {7, "tcp", "8.8.8.8:53", notPrivate},
      {7, "tcp", "169.254.1.1:80", notPrivate},
      {7, "tcp", "[fe80::1]:80", notPrivate},
      {7, "tcp", "[fe80::1%eth0]:80", notPrivate},
      {7, "tcp", "db.internal:5432", notPrivate},
      {7, "tcp", "0.0.0.0:80", notPrivate},
      {7, "tcp", "[::]:80", notPrivate},
      {7, "udp", "[ff02::1]:53", notPrivate},
      {7, "tcp", "010.1.2.3:80", notPrivate},
      {7, "tcp", ":80", notPrivate},
  };
  for (const auto& c : cases) {
    Targets t{{c.id, Target{c.protocol, c.address}}};
    EXPECT_EQ(validateTargets(t), c.want) << c.id << " " << c.protocol << " " << c.address;
  }
}

TEST(ValidateTargets, EmptyTablePassesAndAnyBadEntryFailsTheTable) {
  EXPECT_FALSE(validateTargets({}));
  // Only id 2 is public; the valid entries around it must not mask its error.
  Targets t{{1, {"tcp", "10.0.0.1:80"}}, {2, {"udp", "8.8.8.8:53"}}, {3, {"tcp", "10.0.0.2:80"}}};
  EXPECT_EQ(validateTargets(t), make_error_code(errc::local_target_not_private));
  EXPECT_EQ(validateTargets(t).message(), "local target must be private or loopback IP");
}

TEST(Targets, LookupOfAMissingIdYieldsTheEmptyTargetWhichEqualsNoValidEntry) {
  Targets t{{7, {"tcp", "10.0.0.5:5432"}}};
  EXPECT_EQ(lookup(t, 7), (Target{"tcp", "10.0.0.5:5432"}));
  Target missing = lookup(t, 8);
  EXPECT_TRUE(missing.Protocol.empty() && missing.Address.empty());
  // Validation refuses an empty protocol, so an accepted entry can't equal the empty target.
  EXPECT_NE(missing, lookup(t, 7));
  // Equality is byte for byte on both fields.
  EXPECT_NE((Target{"tcp", "10.0.0.5:5432"}), (Target{"udp", "10.0.0.5:5432"}));
  // Both spell port 5432, yet the leading zero makes them different targets.
  EXPECT_NE((Target{"tcp", "10.0.0.5:5432"}), (Target{"tcp", "10.0.0.5:05432"}));
}

}  // namespace
}  // namespace tw::tunnel
