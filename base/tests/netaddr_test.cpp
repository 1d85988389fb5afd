/*
 * Pins down the address helpers with tables of accepted and refused text: splitting host from
 * port, reading integers, parsing literal IPs and deciding which addresses count as local targets.
 * The last two tests chain the helpers, since what parse_ip returns is fed to canonical_ip or
 * is_local_target. Inputs holding a NUL carry the sv suffix, because a view built from a plain
 * literal would end at the NUL and the row would test a shorter text.
 */
#include "base/netaddr.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tw::net {
namespace {

using namespace std::string_view_literals;

TEST(SplitHostPort, FollowsHostPortSyntax) {
  struct Case {
    std::string_view in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"10.0.0.1:80", true, "10.0.0.1", "80"},
      {"[fd00::1]:53", true, "fd00::1", "53"},
      {"relay.example:443", true, "relay.example", "443"},
      {":80", true, "", "80"},
      {"10.0.0.1:", true, "10.0.0.1", ""},
      {"10.0.0.1", false, "", ""},
      {"fd00::1:53", false, "", ""},
      {"[fd00::1]53", false, "", ""},
      {"[fd00::1", false, "", ""},
      {"a]b:80", false, "", ""},
      // A NUL would cut the text short wherever it is handed on.
      {"10.0.0.1\0.x:80"sv, false, "", ""},
      {"10.0.0.1:8\0"sv, false, "", ""},
      {"[fd00::1\0]:53"sv, false, "", ""},
  };
  for (const auto& c : cases) {
    auto hp = split_host_port(c.in);
    // Fatal on a mismatch, because the lines below dereference hp when the row expects success.
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
}

// Leading zeros and a plus sign are fine here, whereas parse_ip refuses a part such as 010. The
// lowest 64-bit value must parse although its digits without the sign would overflow; the same
// digits read as a positive number give nullopt.
TEST(ParseInt, SignedDecimalInRange) {
  EXPECT_EQ(parse_int("0080"), 80);
  EXPECT_EQ(parse_int("+80"), 80);
  EXPECT_EQ(parse_int("-1"), -1);
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_int("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_int(""), std::nullopt);
  EXPECT_EQ(parse_int("-"), std::nullopt);
  EXPECT_EQ(parse_int("8o"), std::nullopt);
  EXPECT_EQ(parse_int(" 80"), std::nullopt);
}

TEST(ParseIp, LiteralsOnlyAndCanonicalText) {
  struct Case {
    std::string_view in;
    const char* canonical;  // nullptr: rejected
  };
  // In 2001:db8:0:0:1:0:0:1 two zero runs tie at two groups each; the first is shortened and the
  // second stays written out.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"fd00:0:0::1", "fd00::1"},
      {"FD00:0000::0001", "fd00::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"010.0.0.1", nullptr},
      {"10.0.1", nullptr},
      {"localhost", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
      {"10.0.0.1\0.x"sv, nullptr},
      {"::1\0"sv, nullptr},
      {"\0"sv, nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.in);
    ASSERT_EQ(a.has_value(), c.canonical != nullptr) << c.in;
    if (a) EXPECT_EQ(canonical_ip(*a), c.canonical) << c.in;
  }
}

TEST(LocalTargetPolicy, Classes) {
  struct Case {
    const char* ip;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},      {"::1", true},
      {"10.1.2.3", true},        {"172.16.0.1", true},       {"172.31.255.255", true},
      {"192.168.1.1", true},     {"fd00::1", true},          {"fc00::1", true},
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"172.32.0.1", false},
      {"8.8.8.8", false},        {"0.0.0.0", false},         {"::", false},
      {"169.254.1.1", false},    {"fe80::1", false},         {"224.0.0.1", false},
      {"ff02::1", false},        {"::ffff:8.8.8.8", false},  {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.ip);
    ASSERT_TRUE(a) << c.ip;
    EXPECT_EQ(is_local_target(*a), c.allowed) << c.ip;
  }
}

}  // namespace
}  // namespace tw::net
