// Throwaway certificates for tests: a CA made at test time and leaf certificates it signs,
// plus the temporary files and TLS contexts that servers and clients under test need.
// Nothing here is ever written into the source tree.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tls.hpp"

namespace tw::testing {

// A certificate with its private key, both PEM.
struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

enum class Validity { valid, expired };

// A self-signed EC P-256 CA. Each instance is a fresh, independent CA, so two instances
// give a trusted and an untrusted issuer.
class Pki {
 public:
  explicit Pki(std::string_view common_name = "tarnwick test CA");
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }

  // A server (and client) certificate signed by this CA. Each name becomes a subject
  // alternative name: IP literals as IP entries, everything else as DNS entries. The first
  // name is also the subject's common name.
  Issued issue(const std::vector<std::string>& names, Validity validity = Validity::valid) const;

  // Client settings that trust this CA and nothing else (no system roots).
  TlsSettings client_settings() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string ca_pem_;
};

// A TLS server context presenting `leaf` (TLS 1.2 at least).
std::shared_ptr<boost::asio::ssl::context> server_context(const Issued& leaf);

// A TLS client context that trusts only the CA in `ca_pem` and verifies the peer; the host
// name check is per connection, as in the product.
std::shared_ptr<boost::asio::ssl::context> client_context(const std::string& ca_pem);

// A fresh directory under the system temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `name` inside the directory and returns the file's path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tw::testing
