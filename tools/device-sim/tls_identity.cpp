/*
 * Builds in-memory TLS identities and contexts with OpenSSL for Boost.Asio, and reads the subject
 * name from a PEM certificate. The server path generates a key, fills in and signs a certificate
 * with it, then loads both into a context, so nothing is written to disk. OpenSSL objects sit in
 * owning pointers, which lets each early return release them. Failed OpenSSL steps are mostly
 * reported through one helper that drains the library's per-thread error queue.
 */
#include "tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>

namespace tavri::tools::device_sim {
namespace {

namespace ssl = boost::asio::ssl;

// Takes the free function as a template argument, so the deleter has no state and the owning
// pointer stays the size of a raw one.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Reports the oldest queued error, then clears the rest so a later failure doesn't pick up a stale
// reason. An empty queue gives "unknown error".
Error opensslError(const char* step) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Errorf("{}: {}", step, std::string(text));
}

}  // namespace

Result<std::shared_ptr<ssl::context>> SelfSignedServerContext(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return opensslError("generating key");

  CertPtr cert(X509_new());
  if (!cert) return opensslError("new certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return opensslError("serial");
  // Clearing the top bit keeps the ASN.1 integer from reading as negative: a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!serial_ok) return opensslError("serial");
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  // Starting a minute in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
  // covers the fields set before it.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return opensslError("signing certificate");
  }

  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The context takes its own references, so cert and key may be freed on return.
    if (SSL_CTX_use_certificate(ctx->native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get()) != 1) {
      return opensslError("loading certificate");
    }
    return ctx;
  } catch (const std::exception& e) {
    return Errorf("tls context: {}", std::string(e.what()));
  }
}

std::shared_ptr<ssl::context> UnverifiedClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

Result<std::string> CertificateSubject(const std::string& pem_path) {
  BioPtr bio(BIO_new_file(pem_path.c_str(), "r"));
  if (!bio) return opensslError("opening certificate");
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return opensslError("reading certificate");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return opensslError("subject");
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // The data belongs to the BIO and has no terminator, so it is copied by length before `out` is
  // freed.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace tavri::tools::device_sim
