#pragma once
// Keys and certificates issued here: RSA keys, X.509 v3 certificates and
// certificate requests, built from parts so each caller picks its own profile.
// Names and extensions are encoded as Go's crypto/x509 encodes them.
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/crypto/openssl.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit::crypto {

inline constexpr int kRsaKeyBits = 2048;

// A new RSA key with public exponent 65537.
Result<PKeyPtr> GenerateRsaKey(int bits = kRsaKeyBits);

struct NameEntry {
  int nid;  // NID_countryName, NID_commonName, ...
  std::string_view value;
};

// A distinguished name with the entries in this order. A value is a
// PrintableString when every byte allows it, else a UTF8String, which it must
// then be valid as.
Result<X509NamePtr> MakeName(std::initializer_list<NameEntry> entries);

struct Validity {
  std::time_t not_before;
  std::time_t not_after;
};

// From now to now + `days` calendar days in local time (Go's
// time.Now().AddDate(0, 0, days)); an end that a certificate cannot carry
// (before year 0 or after 9999) is an error.
Result<Validity> ValidityDays(int days);

Result<Asn1IntegerPtr> Serial(long value);
// A random serial in [0, 2^128).
Result<Asn1IntegerPtr> RandomSerial();

// A version 3 certificate with serial, issuer, subject, `days` of validity
// from now and the public key of `pub`; extensions and signature still to come.
Result<X509Ptr> NewCert(ASN1_INTEGER* serial, const X509_NAME* issuer, const X509_NAME* subject,
                        EVP_PKEY* pub, int days);

// Bits of the key usage extension (RFC 5280 4.2.1.3).
enum class KeyUsage {
  DigitalSignature = 0,
  ContentCommitment = 1,
  KeyEncipherment = 2,
  DataEncipherment = 3,
  KeyAgreement = 4,
  KeyCertSign = 5,
  CrlSign = 6,
};

// Critical, as Go marks it.
Error AddKeyUsage(X509* cert, std::initializer_list<KeyUsage> usages);
// Critical; `path_len` only when given.
Error AddBasicConstraints(X509* cert, bool ca, std::optional<long> path_len);
Error AddSubjectKeyId(X509* cert, std::string_view id);
// The issuer's subject key identifier as authority key identifier; nothing
// when the issuer has none or `cert` is self-issued.
Error AddAuthorityKeyId(X509* cert, X509* issuer);
// Extended key usages by NID (NID_server_auth, NID_client_auth, ...).
Error AddExtKeyUsage(X509* cert, std::initializer_list<int> nids);
// DNS names as subject alternative names; nothing when `dns` is empty. A name
// must be ASCII.
Error AddDnsNames(X509* cert, std::span<const std::string> dns);

// Signs with SHA-256.
Error SignCert(X509* cert, EVP_PKEY* key);

// A certificate request for `key` under `subject`, signed with SHA-256.
Result<X509ReqPtr> NewCsr(EVP_PKEY* key, const X509_NAME* subject);

}  // namespace tavri::toolkit::crypto
