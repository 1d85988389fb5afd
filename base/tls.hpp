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
  // Never set by the gateway; relay dials refuse settings that switch verification off.
  bool insecure_skip_verify = false;
};

// Every CERTIFICATE block of `pem` that has no headers and parses as X.509, in DER. Other
// blocks, broken certificates and text outside blocks are skipped.
std::vector<std::string> certificates_from_pem(std::string_view pem);

// A client context: TLS 1.2 at least, peer verification against the settings' roots.
// Equal settings share one context, built on first use.
// Host name checks are per connection (the caller sets SNI and the expected name).
std::shared_ptr<boost::asio::ssl::context> make_client_context(const TlsSettings& settings);

}  // namespace tw
