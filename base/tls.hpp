// TLS client settings shared by the control client and every relay dial. A plain value that
// can be copied; each user builds its own OpenSSL context from it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct TlsSettings {
  // DER encodings of extra trusted roots, on top of the system trust store.
  std::vector<std::string> extra_roots_der;
  // When false, the system trust store is not consulted (tests only).
  bool system_roots = true;
  // Never set by the gateway; relay dials refuse settings that switch verification off,
  // and the control client verifies every connection all the same.
  bool insecure_skip_verify = false;
};

// Every CERTIFICATE block of `pem` that has no headers and parses as X.509, in DER. Other
// blocks, broken certificates and text outside blocks are skipped.
std::vector<std::string> certificates_from_pem(std::string_view pem);

// Fixes on one connection what the server's certificate must carry, and that it is verified
// at all, whatever the context says: an IP literal as an IP entry; otherwise the DNS name,
// also sent as the server name, where a wildcard stands only for a whole left-most label
// ("*.example.test", never "re*.example.test"). False when the name cannot be set.
bool expect_server_name(SSL* ssl, const std::string& name);

// A client context: TLS 1.2 at least, peer verification against the settings' roots.
// Equal settings share one context, built on first use.
// Host name checks are per connection (the caller sets SNI and the expected name).
std::shared_ptr<boost::asio::ssl::context> make_client_context(const TlsSettings& settings);

}  // namespace tw
