/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM. A Pki makes its key
 * and self-signed certificate once, and issue() signs leaf certificates with that key, giving each
 * a new key of its own. Both go through new_cert, then add_ext, and sign last, because the
 * signature covers all the other fields. The context functions load the PEM into TLS contexts, and
 * TempDir separately provides a directory that lives as long as the object.
 */
#include "testing/pki.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tw::testing {
namespace {

// Takes the oldest error from the calling thread's OpenSSL queue, so it should run right after the
// failed call.
[[noreturn]] void fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

// With these deleters the unique_ptr aliases free the OpenSSL objects even when fail() throws
// halfway through.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) fail("EC key generation");
  return k;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, which has no terminating null, so the bytes are
  // copied by length before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is passed, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are worked out from the subject and issuer given
  // here, so the certificate must already have its public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("certificate extension");
  // X509_add_ext stores a copy at the end of the list (-1), so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with the given subject, valid from `from` to `until` seconds
// relative to now; the caller adds extensions and signs.
CertPtr new_cert(EVP_PKEY* key, const std::string& cn, long from, long until) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the encoded integer within 16 bytes, as DER puts a zero byte before
  // a positive number whose top bit is set: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
  X509_set_pubkey(cert.get(), key);
  // The name belongs to the certificate and is edited in place, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

bool is_ip(const std::string& s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(s, ec);
  return !ec;
}

constexpr long kDay = 24 * 60 * 60;

}  // namespace

struct Pki::Key {
  KeyPtr key;
  CertPtr cert;
};

Pki::Pki(std::string_view common_name) : key_(std::make_unique<Key>()) {
  key_->key = new_key();
  // Starting a day in the past keeps a small clock difference from making the certificate not yet
  // valid.
  key_->cert = new_cert(key_->key.get(), std::string(common_name), -kDay, 30 * kDay);
  X509* c = key_->cert.get();
  // Issuer equal to subject makes the certificate self-issued; the signature below uses its own
  // key.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaf certificates depend on this: "keyid:always" in issue() copies the identifier from the
  // issuer and fails if there is none.
  add_ext(c, c, NID_subject_key_identifier, "hash");
  if (X509_sign(c, key_->key.get(), EVP_sha256()) == 0) fail("CA signature");
  ca_pem_ = to_pem(c);
}

// Defaulted here because unique_ptr needs the complete Key type to destroy it, and the header only
// declares it.
Pki::~Pki() = default;

Issued Pki::issue(const std::vector<std::string>& names, Validity validity) const {
  KeyPtr key = new_key();
  // An expired leaf runs from three days ago to one day ago, a well-formed range that has simply
  // ended.
  long from = validity == Validity::valid ? -kDay : -3 * kDay;
  long until = validity == Validity::valid ? 30 * kDay : -kDay;
  CertPtr cert = new_cert(key.get(), names.empty() ? "tarnwick test" : names.front(), from, until);
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(key_->cert.get()));
  add_ext(c, key_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, key_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(c, key_->cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  add_ext(c, key_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ',';
      san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    add_ext(c, key_->cert.get(), NID_subject_alt_name, san);
  }
  if (X509_sign(c, key_->key.get(), EVP_sha256()) == 0) fail("leaf signature");
  return Issued{to_pem(c), to_pem(key.get())};
}

TlsSettings Pki::client_settings() const {
  TlsSettings s;
  s.extra_roots_der = certificates_from_pem(ca_pem_);
  s.system_roots = false;
  return s;
}

std::shared_ptr<boost::asio::ssl::context> server_context(const Issued& leaf) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(boost::asio::buffer(leaf.cert_pem));
  // Loaded after the certificate, whose public key it must match.
  ctx->use_private_key(boost::asio::buffer(leaf.key_pem), ssl::context::pem);
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> client_context(const std::string& ca_pem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->add_certificate_authority(boost::asio::buffer(ca_pem));
  // OpenSSL clients do not enforce verification by default; without this a certificate from any
  // issuer would be accepted.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // create_directory returns false when the name already exists, so another name is tried, up to
  // 100 times. Other errors, such as a missing parent directory, throw from the call itself.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("tw-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(rd() % 1000000));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  // The name should be relative, since joining an absolute path would replace the directory.
  auto p = path_ / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Also catches a file that could not be opened, because a failed stream stays failed through the
  // write.
  if (!f) throw std::runtime_error("cannot write " + p.string());
  return p;
}

}  // namespace tw::testing
