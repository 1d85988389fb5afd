/*
 * Decides whether a request goes direct or through an HTTP proxy, and builds the proxy's
 * credentials. choose_proxy picks a configured value by request scheme, then lets loopback hosts
 * and the NO_PROXY list rule the proxy out, and only afterwards parses the value. A malformed
 * proxy URL is therefore no error for a request that goes direct. Host and list entries are
 * trimmed and lower-cased before matching, which the matching helpers rely on. ProxyEnv holds
 * copies of the variables, so the choice itself reads no process state.
 */
#include "gateway/proxy.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "base/netaddr.hpp"
#include "gateway/url.hpp"

namespace tw::gateway {
namespace ip = boost::asio::ip;

namespace {

// Folds only A to Z, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the caller's storage, and blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// IPv4-mapped addresses compare as the IPv4 address they carry.
ip::address unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Compares the leading `bits` bits, so 0 matches any address of the same family. `bits` must not
// exceed the width of the unmapped network, or the byte index runs past the end.
bool in_cidr(const ip::address& a, const ip::address& net, int bits) {
  ip::address x = unmap(a), n = unmap(net);
  if (x.is_v4() != n.is_v4()) return false;
  auto bytes = [](const ip::address& v) {
    std::vector<unsigned char> b;
    if (v.is_v4()) {
      auto v4 = v.to_v4().to_bytes();
      b.assign(v4.begin(), v4.end());
    } else {
      auto v6 = v.to_v6().to_bytes();
      b.assign(v6.begin(), v6.end());
    }
    return b;
  };
  auto xb = bytes(x), nb = bytes(n);
  for (int i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((xb[i / 8] & mask) != (nb[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry matches the request host (lower case) and port.
bool no_proxy_matches(std::string_view entry, std::string_view host,
                      const std::optional<ip::address>& host_ip, std::string_view port) {
  // CIDR range: the address must lie inside, whatever the port.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = net::parse_ip(entry.substr(0, slash));
    auto len = entry.substr(slash + 1);
    auto bits = net::parse_int(len);
    // A signed length such as "/+8" voids the entry, and a negative count never reaches in_cidr.
    if (!net || !bits || len.front() == '-' || len.front() == '+') return false;
    // The limit follows the unmapped form because in_cidr compares that form: an IPv4-mapped
    // network has four bytes there, not sixteen.
    int max_bits = unmap(*net).is_v4() ? 32 : 128;
    if (*bits > max_bits) return false;
    return host_ip && in_cidr(*host_ip, *net, static_cast<int>(*bits));
  }
  std::string_view phost = entry, pport;
  if (auto hp = net::split_host_port(entry)) {
    if (hp->host.empty()) return false;  // ":80" names no host
    phost = hp->host;
    pport = hp->port;
  }
  // An entry that is an address matches only a host that is one; it never falls through to the
  // suffix test.
  if (auto pip = net::parse_ip(phost)) {
    return host_ip && unmap(*pip) == unmap(*host_ip) && (pport.empty() || pport == port);
  }
  if (phost.empty()) return false;
  // Dropping only the star turns "*.example.com" into ".example.com", so both spellings share the
  // rule below. The dot remains, so front() has a character to read.
  if (phost.substr(0, 2) == "*.") phost.remove_prefix(1);
  bool match_host = phost.front() != '.';
  // The added dot keeps matches on label boundaries: "example.com" matches itself and
  // "api.example.com", but not "badexample.com".
  std::string suffix = match_host ? "." + std::string(phost) : std::string(phost);
  if (ends_with(host, suffix) || (match_host && host == phost))
    return pport.empty() || pport == port;
  return false;
}

std::string basic_auth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // Base64 writes four characters for each started group of three bytes, and EVP_EncodeBlock adds
  // a terminating zero. "user:pass" has 9 bytes, so 13 are reserved and the resize keeps 12.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

std::optional<Url> parse_proxy_url(const std::string& value) {
  auto u = parse_url(value);
  // The https and socks schemes are kept rather than retried as bare names, so that choose_proxy
  // sees them and refuses them.
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" &&
             u->scheme != "socks5h")) {
    // "proxy:3128" and bare names mean http://.
    if (auto retry = parse_url("http://" + value)) return retry;
  }
  return u;
}

}  // namespace

ProxyEnv ProxyEnv::from(const std::function<const char*(const char*)>& lookup) {
  auto any = [&](const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
      const char* v = lookup(name);
      // Copied at once, because getenv's storage may change when the environment does.
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  ProxyEnv env;
  env.https_proxy = any("HTTPS_PROXY", "https_proxy");
  env.http_proxy = any("HTTP_PROXY", "http_proxy");
  env.no_proxy = any("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv ProxyEnv::from_process() {
  return from([](const char* name) { return std::getenv(name); });
}

boost::system::result<std::optional<ProxyTarget>> choose_proxy(const ProxyEnv& env,
                                                               std::string_view scheme,
                                                               std::string_view host,
                                                               std::string_view port) {
  // Stays null for a scheme other than http and https, which then goes direct.
  const std::string* value = nullptr;
  if (scheme == "https")
    value = &env.https_proxy;
  else if (scheme == "http")
    value = &env.http_proxy;
  if (value == nullptr || value->empty()) return std::nullopt;

  std::string h = lower(trim(host));
  auto host_ip = net::parse_ip(h);
  if (h == "localhost" || (host_ip && net::is_loopback(*host_ip))) return std::nullopt;

  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    // Without a comma, substr takes the whole rest and the list becomes empty, ending the loop.
    // Blank entries, as in "a,,b", are skipped.
    auto comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return std::nullopt;
    if (no_proxy_matches(entry, h, host_ip, port)) return std::nullopt;
  }

  auto u = parse_proxy_url(*value);
  if (!u || u->scheme != "http" || u->host.empty())
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  ProxyTarget proxy{u->host, dial_port(*u), {}};
  if (u->has_userinfo) {
    std::string_view info = u->userinfo;
    // Split before decoding, so an escaped colon stays in the user name: "a%3Ab:c" gives user
    // "a:b" and password "c". Without a colon the password is empty, and a bad escape in either
    // part fails the call.
    auto colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                    : percent_decode(info.substr(colon + 1));
    if (!user || !password)
      return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    proxy.authorization = basic_auth(*user, *password);
  }
  return proxy;
}

}  // namespace tw::gateway
