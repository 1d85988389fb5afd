/*
 * Exercises the JSON helpers: two parsers, a field-name matcher, an integer reader and a string
 * quoter. Both parsers return something that converts to true on failure, so a successful parse
 * appears as EXPECT_FALSE or is negated before the comparison.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tw::json {
namespace {

TEST(ParseFirst, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1} trailing garbage {)", true},
      {R"({"a":1}{"b":2})", true},
      {"  null", true},
      {"123", true},
      {"", false},
      {"   ", false},
      {R"({"a":1)", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark is not JSON
  };
  for (const auto& c : cases) {
    bj::value v;
    EXPECT_EQ(!parse_first(c.text, v), c.ok) << c.text;
  }
}

// Whitespace on either side of the value is accepted; a second value or a stray letter is an
// error, though parse_first takes such input.
TEST(ParseExact, RejectsAnythingAfterTheValue) {
  bj::value v;
  EXPECT_FALSE(parse_exact(" {\"ok\":true} \n", v));
  EXPECT_TRUE(parse_exact("{}{}", v));
  EXPECT_TRUE(parse_exact("{} x", v));
}

TEST(MatchField, PrefersExactThenIgnoresCase) {
  EXPECT_EQ(match_field("control_url", {"control_url", "gateway_id"}), 0);
  EXPECT_EQ(match_field("Gateway_ID", {"control_url", "gateway_id"}), 1);
  // "OK" comes first and matches when case is ignored, yet the exact "ok" at index 1 wins. The
  // next check has no exact match, so the earlier candidate, index 0, is returned.
  EXPECT_EQ(match_field("ok", {"OK", "ok"}), 1);
  EXPECT_EQ(match_field("Ok", {"OK", "ok"}), 0);
  EXPECT_EQ(match_field("other", {"control_url"}), -1);
}

TEST(AsInt64, AcceptsOnlyIntegerLiteralsInRange) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  // Both range limits stand beside their neighbours one step outside. 30.0 and 3e1 are whole
  // numbers but still refused: the form of the literal decides, not its value.
  const Case cases[] = {
      {"30", true, 30},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"30.0", false, 0},
      {"3e1", false, 0},
      {"\"30\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    bj::value v;
    ASSERT_FALSE(parse_exact(c.text, v)) << c.text;
    std::int64_t got = 0;
    EXPECT_EQ(as_int64(v, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(AppendQuoted, EscapesHtmlSeparatorsAndInvalidUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace tw::json
