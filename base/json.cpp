/*
 * Reads JSON through Boost.JSON's stream parser and writes string literals by hand. The two parse
 * functions share the nesting limit and differ in how they treat text after the value; both assign
 * the result only on success. match_field and as_int64 then help callers pick members out of the
 * parsed value, while append_quoted works alone in the other direction.
 */
#include "base/json.hpp"

#include <boost/json/src.hpp>  // the one translation unit that compiles Boost.JSON

#include "base/errors.hpp"

namespace tw::json {
namespace {

bj::parse_options options() {
  bj::parse_options opt;
  // Bounds nesting, so input of thousands of opening brackets fails with an error instead of going
  // ever deeper.
  opt.max_depth = 64;
  return opt;
}

// Folds only A to Z, independent of the locale. Bytes from 0x80 up must be identical, so an
// accented capital does not match its small letter.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

boost::system::error_code parse_first(std::string_view text, bj::value& out) {
  bj::stream_parser p({}, options());
  boost::system::error_code ec;
  // write_some stops after the first value, where write would report further text as an error.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return ec;
  if (!p.done()) {
    // A number at the very end of the text is only known to be complete at the end.
    p.finish(ec);
    if (ec) return ec;
  }
  out = p.release();
  return {};
}

boost::system::error_code parse_exact(std::string_view text, bj::value& out) {
  bj::stream_parser p({}, options());
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  // Skipped after a failed write, so that the write's own error is the one returned.
  if (!ec) p.finish(ec);
  if (ec) return ec;
  out = p.release();
  return {};
}

int match_field(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto name : names) {
    if (name == key) return i;
    ++i;
  }
  // A second pass is needed for exact matches to win: with names {"id", "ID"}, key "ID" gives 1,
  // while one case-blind pass would give 0.
  i = 0;
  for (auto name : names) {
    if (iequals(name, key)) return i;
    ++i;
  }
  return -1;
}

bool as_int64(const bj::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // The parser stores an integer as unsigned only when it exceeds INT64_MAX, so this serves values
  // built in code. Doubles, such as a parsed 1.0, fail, and `out` keeps its value.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto u_escape = [&](unsigned cp) {
    out += "\\u";
    out += hex[(cp >> 12) & 0xf];
    out += hex[(cp >> 8) & 0xf];
    out += hex[(cp >> 4) & 0xf];
    out += hex[cp & 0xf];
  };
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          u_escape(c);
          break;
        default:
          if (c < 0x20)
            u_escape(c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; each byte of a malformed one becomes an escaped U+FFFD.
    std::size_t len = 0;
    unsigned cp = 0;
    // Lead bytes 0x80 to 0xc1 and above 0xf4 leave len at 0 and so count as malformed. For c3 a9,
    // cp starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (ok) {
      // Reject overlong forms, surrogates and values above U+10FFFF.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
          (cp >= 0xd800 && cp <= 0xdfff))
        ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029)
      u_escape(cp);
    else
      out.append(s.data() + i, len);
    i += len;
  }
  out.push_back('"');
}

}  // namespace tw::json
