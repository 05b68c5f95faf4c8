#pragma once
// PEM text and DER bytes of keys, certificates and certificate requests.
// Parsing is strict: the whole input must be the object, and a private key
// must be a consistent key pair.
#include <string>
#include <string_view>

#include "toolkit/crypto/openssl.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit::crypto {

// PEM block types.
inline constexpr const char* kPemRsaPrivateKey = "RSA PRIVATE KEY";  // PKCS #1
inline constexpr const char* kPemPrivateKey = "PRIVATE KEY";         // PKCS #8, unencrypted
inline constexpr const char* kPemCertificate = "CERTIFICATE";
inline constexpr const char* kPemCertificateRequest = "CERTIFICATE REQUEST";

struct PemBlock {
  std::string type;  // "" when the data holds no PEM block
  std::string der;
};

// The first PEM block of `data`; anything before it is skipped.
PemBlock FirstPemBlock(std::string_view data);

// An RSA key as a PKCS #1 "RSA PRIVATE KEY" block.
Result<std::string> KeyPemPkcs1(EVP_PKEY* key);
// Any key as an unencrypted PKCS #8 "PRIVATE KEY" block.
Result<std::string> KeyPemPkcs8(EVP_PKEY* key);
Result<std::string> CertPem(const X509* cert);
Result<std::string> CsrPem(const X509_REQ* req);

// A PKCS #1 RSAPrivateKey.
Result<PKeyPtr> ParsePkcs1Key(std::string_view der);
// An unencrypted PKCS #8 PrivateKeyInfo of any key type.
Result<PKeyPtr> ParsePkcs8Key(std::string_view der);
Result<X509Ptr> ParseCert(std::string_view der);
// A certificate request whose signature verifies with its own public key.
Result<X509ReqPtr> ParseCsr(std::string_view der);

// The private key of the first PEM block, PKCS #1 or PKCS #8.
Result<PKeyPtr> ParseKeyPem(std::string_view pem);
// The certificate of the first PEM block.
Result<X509Ptr> ParseCertPem(std::string_view pem);

}  // namespace tavri::toolkit::crypto
