/*
 * Computes digests, hex text and key fingerprints with OpenSSL. The fingerprint functions first
 * turn a key or modulus into bytes, then hash them through Digest or digestBytes and return the
 * raw digest, which Hex can make readable.
 */
#include "toolkit/crypto/digest.hpp"

#include <openssl/core_names.h>

namespace tavri::toolkit::crypto {
namespace {

Result<std::string> digestBytes(const EVP_MD* md, const unsigned char* data, std::size_t len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, out, &n, md, nullptr) != 1) return SslError("digest failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

Result<std::string> Digest(const EVP_MD* md, std::string_view data) {
  return digestBytes(md, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before kDigits. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

Result<BignumPtr> RsaModulus(const EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  // Starting from a null n makes OpenSSL allocate the number, so the caller owns it.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 || !n)
    return SslError("no RSA modulus");
  return BignumPtr(n);
}

Result<std::string> ModulusMd5(const BIGNUM* n) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  return Digest(EVP_md5(), bytes);
}

Result<std::string> PublicKeyBitsSha1(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // For RSA the PKCS #1 RSAPublicKey, i.e. the bit string's content.
  const int len = i2d_PublicKey(key, &der);
  if (len <= 0) return SslError("encoding the public key failed");
  OpensslBytesPtr owned(der);
  return digestBytes(EVP_sha1(), der, static_cast<std::size_t>(len));
}

Result<std::string> SpkiSha1(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // This encoding also includes the algorithm identifier, so its hash differs from
  // PublicKeyBitsSha1 for the same key.
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return SslError("encoding the public key failed");
  OpensslBytesPtr owned(der);
  return digestBytes(EVP_sha1(), der, static_cast<std::size_t>(len));
}

}  // namespace tavri::toolkit::crypto
