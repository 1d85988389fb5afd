#ifdef _WIN32
// Before any OpenSSL header (ours includes them too): wincrypt.h defines X509_NAME and
// friends as macros, which OpenSSL's headers take back only when they come later.
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>
#else
#include <sys/stat.h>
#endif

#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "base/netaddr.hpp"

namespace tw {

bool expect_server_name(SSL* ssl, const std::string& name) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (net::parse_ip(name)) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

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

namespace {

#ifdef _WIN32
// The system's trusted roots: the ROOT store of the machine and the user (under Wine it holds
// the host's CA certificates).
void add_system_roots(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* p = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  ::CertCloseStore(roots, 0);
}
#else
bool is_dir(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The system trust store, the way OpenSSL finds it (SSL_CERT_FILE and SSL_CERT_DIR
// included), but read lazily: the hashed certificate directory yields only the roots that a
// verification asks for, where the bundle file would parse every root up front (over 100 ms
// and megabytes of memory at every start).
void add_system_roots(X509_STORE* store) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  if (file != nullptr) X509_STORE_load_file(store, file);
  if (is_dir(dir)) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
  } else if (file == nullptr) {
    X509_STORE_load_file(store, X509_get_default_cert_file());
  }
}
#endif

bool has_aes_instructions() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return true;  // ARMv8 and the like carry AES instructions as a rule
#endif
}

// Our preference, which servers follow unless they insist on their own: AES-128-GCM is the
// fastest where the processor has AES instructions (AES-256 costs a third more rounds),
// ChaCha20-Poly1305 where it has not. Every cipher OpenSSL allows by default stays on offer.
void prefer_fast_ciphers(SSL_CTX* ctx) {
  if (has_aes_instructions()) {
    SSL_CTX_set_ciphersuites(
        ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DEFAULT");
  } else {
    SSL_CTX_set_ciphersuites(
        ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DEFAULT");
  }
}

std::shared_ptr<boost::asio::ssl::context> build_client_context(const TlsSettings& settings) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  prefer_fast_ciphers(native);
  if (settings.insecure_skip_verify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (settings.system_roots) add_system_roots(store);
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

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_client_context(const TlsSettings& settings) {
  // Contexts are immutable once built (per-connection names live on each connection), so
  // every user of equal settings shares one, and with it the roots already looked up.
  using Key = std::tuple<bool, bool, std::vector<std::string>>;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<boost::asio::ssl::context>> cache;
  Key key{settings.system_roots, settings.insecure_skip_verify, settings.extra_roots_der};
  std::lock_guard lock(mu);
  auto& ctx = cache[key];
  if (!ctx) ctx = build_client_context(settings);
  return ctx;
}

}  // namespace tw
