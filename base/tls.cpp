#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tw {

std::vector<std::string> certificates_from_pem(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  // A malformed block is skipped like any other; the bound keeps a reader that stops
  // advancing from looping.
  for (std::size_t guard = 0; guard <= pem.size(); ++guard) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio, &name, &header, &data, &len);
    if (!ok) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(bio)) break;
      continue;
    }
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        out.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::shared_ptr<boost::asio::ssl::context> make_client_context(const TlsSettings& settings) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  if (settings.insecure_skip_verify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  if (settings.system_roots) {
    boost::system::error_code ignored;
    ctx->set_default_verify_paths(ignored);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (const auto& der : settings.extra_roots_der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate of a system root is harmless
    X509_free(cert);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace tw
