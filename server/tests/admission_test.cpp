/*
 * Checks how slots are shared out, without opening a socket: the test code asks an `Admission`
 * with small limits for tickets on behalf of literal addresses, then looks at the reason for a
 * refusal or at the number held. A slot stays taken while its ticket lives, so the tickets are
 * kept in vectors and optionals, and destroying one gives its slot back. Trust is granted per
 * source and opens the reserved slots to it.
 */
#include "server/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tw::server {
namespace {

using boost::asio::ip::make_address;

TEST(Admission, EachSourceHoldsOnlyItsShare) {
  Admission a({.total = 10, .per_source = 3, .reserved = 2});
  std::vector<Admission::Ticket> held;
  Admission::Refusal why{};
  for (int i = 0; i < 3; ++i) held.push_back(*a.admit(make_address("192.0.2.1")));
  EXPECT_FALSE(a.admit(make_address("192.0.2.1"), &why));
  EXPECT_EQ(why, Admission::Refusal::source_share);
  // Another address is not held back by the first one's flood.
  auto other = a.admit(make_address("192.0.2.2"), &why);
  EXPECT_TRUE(other);
  EXPECT_EQ(why, Admission::Refusal::none);
  // A slot given back is the source's again.
  held.pop_back();
  auto again = a.admit(make_address("192.0.2.1"));
  EXPECT_TRUE(again);
  // Two tickets left in `held` after the pop, plus `other` and `again`.
  EXPECT_EQ(a.held(), 4u);
  held.clear();
  other.reset();
  again.reset();
  EXPECT_EQ(a.held(), 0u);
}

TEST(Admission, ReserveIsKeptForSourcesThatAuthenticatedBefore) {
  // Six slots less two reserved leave four for strangers. With a share of one, each of the four
  // must come from a different address.
  Admission a({.total = 6, .per_source = 1, .reserved = 2});
  a.trust(make_address("198.51.100.7"));
  std::vector<Admission::Ticket> held;
  for (int i = 1; i <= 4; ++i)
    held.push_back(*a.admit(make_address("203.0.113." + std::to_string(i))));
  Admission::Refusal why{};
  EXPECT_FALSE(a.admit(make_address("203.0.113.99"), &why));
  EXPECT_EQ(why, Admission::Refusal::pool_full);
  // The known gateway gets in, and may use both reserved slots despite the share of one.
  auto first = a.admit(make_address("198.51.100.7"));
  auto second = a.admit(make_address("198.51.100.7"));
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(a.admit(make_address("198.51.100.7"), &why));
  EXPECT_EQ(why, Admission::Refusal::pool_full);
}

TEST(Admission, SourcesAreAddressesOrSlash64s) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:0.0.0.0", "::", false},
  };
  // The last pair shares its upper 64 bits, all zero, so a key made of those bits alone would
  // merge an IPv4 source with an IPv6 one.
  for (const auto& c : cases)
    EXPECT_EQ(Admission::sourceKey(make_address(c.a)) == Admission::sourceKey(make_address(c.b)),
              c.same)
        << c.a << " " << c.b;

  // The share applies to the whole /64.
  Admission a({.total = 10, .per_source = 2, .reserved = 0});
  auto t1 = a.admit(make_address("2001:db8::1"));
  auto t2 = a.admit(make_address("2001:db8::2"));
  EXPECT_FALSE(a.admit(make_address("2001:db8::3")));
  // The fourth group is 1 instead of 0, which makes this a different /64 with a share of its own.
  EXPECT_TRUE(a.admit(make_address("2001:db8:0:1::3")));
}

TEST(Admission, TrustedSourcesAreBoundedLeastRecentFirst) {
  Admission a({.total = 4, .per_source = 1, .reserved = 4, .remembered = 2});
  a.trust(make_address("192.0.2.1"));
  a.trust(make_address("192.0.2.2"));
  a.trust(make_address("192.0.2.1"));  // the most recent again
  a.trust(make_address("192.0.2.3"));  // forgets .2
  EXPECT_TRUE(a.trusted(make_address("192.0.2.1")));
  EXPECT_FALSE(a.trusted(make_address("192.0.2.2")));
  EXPECT_TRUE(a.trusted(make_address("192.0.2.3")));
  // Every slot is reserved: strangers get none.
  EXPECT_FALSE(a.admit(make_address("192.0.2.2")));
}

TEST(Admission, TicketsMoveAndReleaseOnce) {
  Admission a({.total = 2, .per_source = 2, .reserved = 0});
  auto t = a.admit(make_address("192.0.2.1"));
  Admission::Ticket moved = std::move(*t);
  EXPECT_EQ(a.held(), 1u);
  // This destroys a ticket that was moved from, which must not give back the slot that `moved` now
  // holds.
  t.reset();
  EXPECT_EQ(a.held(), 1u);
  moved.release();
  moved.release();
  EXPECT_EQ(a.held(), 0u);
}

}  // namespace
}  // namespace tw::server
