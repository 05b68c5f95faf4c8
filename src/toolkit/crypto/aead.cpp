/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. SealAesGcm draws
 * a new nonce from RandomBytes on each call and stores it in front of the ciphertext, so
 * OpenAesGcm needs only the key and the sealed string. Neither side supplies additional
 * authenticated data, and the two must stay in step on that.
 */
#include "toolkit/crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "toolkit/crypto/openssl.hpp"

namespace tavri::toolkit::crypto {
namespace {

auto* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
auto* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(bytes(out), int(n)) != 1) return SslError("reading random bytes");
  return out;
}

Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext) {
  if (key.size() != kAesKeySize) return Error::New("aes-256 key must be 32 bytes");
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Errorf("reading nonce: {}", nonce.Err());

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(*nonce), nullptr) != 1) {
    return SslError("creating gcm block");
  }
  std::string out = *nonce;
  // Sized in full before any pointer into it is taken; a 5-byte plaintext gives 12 + 5 + 16 = 33
  // bytes.
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kGcmNonceSize, &len, bytes(plaintext), int(plaintext.size())) != 1) {
    return SslError("sealing");
  }
  int tail = 0;
  // The tag exists only after the final call. GCM output is as long as its input, so the tag goes
  // right after plaintext.size() bytes.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kGcmNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize),
                          bytes(out) + kGcmNonceSize + plaintext.size()) != 1) {
    return SslError("sealing");
  }
  return out;
}

Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed) {
  if (key.size() != kAesKeySize) return Error::New("aes-256 key must be 32 bytes");
  if (sealed.size() < kGcmNonceSize) return Error::New("decrypt failed");
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return Error::New("message authentication failed");
  const auto nonce = sealed.substr(0, kGcmNonceSize);
  const auto tag = sealed.substr(sealed.size() - kGcmTagSize);
  const auto body = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1) {
    return SslError("creating gcm block");
  }
  std::string out(body.size(), '\0');
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), int(body.size())) != 1) {
    return SslError("opening");
  }
  // The control call takes a non-const pointer, so the tag is copied out of the view.
  std::string tag_copy(tag);
  int tail = 0;
  // The expected tag has to be set before the final call, which compares it. Until that succeeds,
  // out holds unauthenticated plaintext and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), bytes(tag_copy)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &tail) != 1) {
    // Empties this thread's OpenSSL error queue, as the returned error has its own text.
    ERR_clear_error();
    return Error::New("message authentication failed");
  }
  return out;
}

}  // namespace tavri::toolkit::crypto
