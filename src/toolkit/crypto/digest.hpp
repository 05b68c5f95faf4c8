#pragma once
// Message digests and the key fingerprints built from them.
#include <string>
#include <string_view>

#include "toolkit/crypto/openssl.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit::crypto {

// The raw digest of `data` with `md` (EVP_sha256() and the like).
Result<std::string> Digest(const EVP_MD* md, std::string_view data);

// Lower-case hex of `bytes`.
std::string Hex(std::string_view bytes);

// The modulus n of an RSA key.
Result<BignumPtr> RsaModulus(const EVP_PKEY* key);

// MD5 of the modulus as big-endian bytes without leading zeros, the value
// `openssl rsa -modulus | openssl md5` users compare to pair keys and certificates.
Result<std::string> ModulusMd5(const BIGNUM* n);

// SHA-1 of the subjectPublicKey bit string (RFC 5280 4.2.1.2, method 1).
Result<std::string> PublicKeyBitsSha1(const EVP_PKEY* key);

// SHA-1 of the whole DER SubjectPublicKeyInfo.
Result<std::string> SpkiSha1(const EVP_PKEY* key);

}  // namespace tavri::toolkit::crypto
