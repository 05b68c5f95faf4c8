/*
 * Converts keys, certificates and requests between OpenSSL objects and PEM or DER. Writers print
 * into a memory BIO and copy the text out. PEM readers take the first block, choose a DER parser
 * by its type label and pass on the bytes; DER parsers can also be called directly. Both private
 * key formats share one decoder, driven by a small table of settings, which also checks that the
 * key halves match.
 */
#include "toolkit/crypto/pem.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace tavri::toolkit::crypto {
namespace {

std::string memData(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // The pointer leads into the BIO's own buffer, so the bytes are copied before the caller's BIO
  // is freed.
  return std::string(p, static_cast<std::size_t>(n));
}

template <class T, int (*Write)(BIO*, const T*)>
Result<std::string> toPem(const T* obj) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || Write(bio.get(), obj) != 1) return SslError("PEM encoding failed");
  return memData(bio.get());
}

// What sets one private key encoding apart from another, so that decodeKey needs no branch per
// format.
struct KeyFormat {
  const char* structure;  // the decoder's name for it
  const char* type;       // key type it must hold, or nullptr for any
  int selection;
  std::string_view format;  // for errors: "PKCS #1"
  std::string_view what;    // for errors: "PKCS #1 RSA private key"
};

// Decodes the whole of `der` as a private key in `f` and checks that it is a pair.
Result<PKeyPtr> decodeKey(std::string_view der, const KeyFormat& f) {
  const char* type = f.type;
  const std::string_view what = f.what;
  EVP_PKEY* raw = nullptr;
  // The context keeps the address of `raw` and stores the key there during decoding, so `raw` must
  // outlive the decode call.
  DecoderCtxPtr dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", f.structure, type, f.selection, nullptr, nullptr));
  if (!dctx) return SslError(fmt::format("no {} decoder", f.format));
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  // Decoding moves `p` forward and lowers `left` by what it consumed. On failure a key may still
  // have been stored, hence the free, which accepts null.
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || !raw) {
    EVP_PKEY_free(raw);
    return SslError(fmt::format("not a {}", what));
  }
  PKeyPtr key(raw);
  // A key followed by 3 extra bytes decodes fine but leaves `left` at 3, and is refused here.
  if (left != 0) return Errorf("trailing data after the {}", what);
  if (type && !EVP_PKEY_is_a(key.get(), type)) return Errorf("not a {}", what);
  PKeyCtxPtr cctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Decoding alone proves only the structure; this check ties the private half to the public half.
  if (!cctx || EVP_PKEY_pairwise_check(cctx.get()) != 1) {
    return SslError(type ? fmt::format("inconsistent {} private key", type)
                         : std::string("inconsistent private key"));
  }
  // Decoding can succeed and still leave queue entries from attempts that did not match;
  // SslErrorText would report them for a later failure.
  ERR_clear_error();
  return key;
}

}  // namespace

PemBlock FirstPemBlock(std::string_view data) {
  PemBlock block;
  // BIO_new_mem_buf takes an int length, and a negative one would make it measure the data with
  // strlen.
  if (data.size() > INT_MAX) return block;
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) {
    ERR_clear_error();
    return block;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1) {
    // The three buffers belong to the caller now. They get owners before the string copies below,
    // which can throw.
    OpensslCharPtr n(name), h(header);
    OpensslBytesPtr d(der);
    block.type = name;
    block.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  }
  // Finding no block also queues an error. Callers learn of it from the empty type, so the queue
  // is cleared on both outcomes.
  ERR_clear_error();
  return block;
}

Result<std::string> KeyPemPkcs1(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return SslError("PEM encoding failed");
  }
  // rfind from position 0 can match only at the very start, so an EC key, written as "EC PRIVATE
  // KEY", is turned away.
  std::string out = memData(bio.get());
  // The "traditional" form of a non-RSA key is some other block.
  if (out.rfind(std::string("-----BEGIN ") + kPemRsaPrivateKey + "-----", 0) != 0) {
    return Error::New("PEM encoding failed: not a PKCS #1 RSA key");
  }
  return out;
}

Result<std::string> KeyPemPkcs8(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("PEM encoding failed");
  }
  return memData(bio.get());
}

Result<std::string> CertPem(const X509* cert) {
  return toPem<X509, PEM_write_bio_X509>(cert);
}

Result<std::string> CsrPem(const X509_REQ* req) {
  return toPem<X509_REQ, PEM_write_bio_X509_REQ>(req);
}

Result<PKeyPtr> ParsePkcs1Key(std::string_view der) {
  static constexpr KeyFormat kPkcs1{"type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, "PKCS #1",
                                    "PKCS #1 RSA private key"};
  return decodeKey(der, kPkcs1);
}

Result<PKeyPtr> ParsePkcs8Key(std::string_view der) {
  // With no type given, decodeKey skips its type check and takes the algorithm from the
  // PrivateKeyInfo itself.
  static constexpr KeyFormat kPkcs8{"PrivateKeyInfo", nullptr, EVP_PKEY_KEYPAIR, "PKCS #8",
                                    "PKCS #8 private key"};
  return decodeKey(der, kPkcs8);
}

Result<X509Ptr> ParseCert(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return SslError("malformed certificate");
  // d2i_X509 leaves `p` just past the certificate: 900 bytes parsed from a 902-byte input stop 2
  // short of the end and are refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("trailing data after the certificate");
  }
  return cert;
}

Result<X509ReqPtr> ParseCsr(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return SslError("malformed certificate request");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("trailing data after the certificate request");
  }
  // The key is borrowed from the request and must not be freed here.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub) return SslError("certificate request without a usable public key");
  // Verification gives 0 for a mismatch and a negative value for other errors, so only 1 passes.
  // It shows that the requester holds the matching private key.
  if (X509_REQ_verify(req.get(), pub) != 1)
    return SslError("certificate request signature does not verify");
  return req;
}

Result<PKeyPtr> ParseKeyPem(std::string_view pem) {
  const PemBlock block = FirstPemBlock(pem);
  if (block.type == kPemRsaPrivateKey) return ParsePkcs1Key(block.der);
  if (block.type == kPemPrivateKey) return ParsePkcs8Key(block.der);
  if (block.type.empty()) return Error::New("no PEM block found");
  // "ENCRYPTED PRIVATE KEY" and "EC PRIVATE KEY" end here, as does a certificate placed ahead of
  // the key, since later blocks are not searched.
  return Errorf("PEM block type[{}] is not an unencrypted private key", block.type);
}

Result<X509Ptr> ParseCertPem(std::string_view pem) {
  const PemBlock block = FirstPemBlock(pem);
  if (block.type == kPemCertificate) return ParseCert(block.der);
  if (block.type.empty()) return Error::New("no PEM block found");
  return Errorf("PEM block type[{}] should be {}", block.type, kPemCertificate);
}

}  // namespace tavri::toolkit::crypto
