// The JSON reading rules that the control documents, the configuration file and the tunnel
// messages share: the first value under a byte limit, key matching that prefers an exact
// match and otherwise ignores ASCII letter case, and strict integers.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tw::json {

namespace bj = boost::json;

// Parses the first JSON value of `text`; whatever follows it is never looked at. Fails when
// the text ends before the value is complete (the caller cuts the text to its byte limit).
boost::system::error_code parse_first(std::string_view text, bj::value& out);

// Parses a text that holds exactly one JSON value, optionally surrounded by whitespace.
boost::system::error_code parse_exact(std::string_view text, bj::value& out);

// Index of the field that `key` fills: an exact match first, otherwise a match without regard
// to ASCII letter case; -1 when no field matches.
int match_field(std::string_view key, std::initializer_list<std::string_view> names);

// An integer literal (no fraction, no exponent) within the signed 64-bit range.
bool as_int64(const bj::value& v, std::int64_t& out);

// Compact JSON string literal: standard escapes, plus <, >, & and U+2028/U+2029 as \u
// escapes, and every invalid UTF-8 byte replaced by U+FFFD (written \ufffd).
void append_quoted(std::string& out, std::string_view s);

}  // namespace tw::json
