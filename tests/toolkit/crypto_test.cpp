// Keys, PEM and issued certificates, judged by OpenSSL's own chain
// verification and by the `openssl` command-line tool.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "toolkit/crypto/aead.hpp"
#include "toolkit/crypto/digest.hpp"
#include "toolkit/crypto/issue.hpp"
#include "toolkit/crypto/openssl.hpp"
#include "toolkit/crypto/pem.hpp"

namespace tavri::toolkit::crypto {
namespace {

// Unwraps a Result inside helpers that return values, where ASSERT_* cannot be used. A failure is
// recorded with its error text and then thrown, which ends the running test before a missing value
// can be read.
template <class T>
T take(Result<T> r) {
  EXPECT_TRUE(r.Ok()) << r.Err().Text();
  if (!r.Ok()) throw std::runtime_error(r.Err().Text());
  return std::move(r).Value();
}

// Wraps any bytes under any label without checking that the two agree, which is how the refusal
// test builds blocks whose content is wrong for their type.
std::string pemOf(const char* type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  // p points into memory the BIO still owns, so the bytes are copied into the returned string
  // before bio is freed on return.
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::string derOf(const std::string& pem) {
  return FirstPemBlock(pem).der;
}

// With a start position of 0, rfind can match only at index 0, so the rest of the string is never
// searched.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

struct Issuer {
  PKeyPtr key;
  X509Ptr cert;
};

// A self-signed CA, the way a root pair is made.
Issuer makeCa(std::string_view cn) {
  // cert starts out null because the certificate is built from the key, which has to exist first.
  Issuer ca{take(GenerateRsaKey()), nullptr};
  auto name = take(MakeName({{NID_countryName, "DE"}, {NID_commonName, cn}}));
  // The same name goes in as issuer and subject, and the certificate is later signed with the key
  // it carries, which makes it self-signed.
  ca.cert = take(NewCert(take(RandomSerial()).get(), name.get(), name.get(), ca.key.get(), 30));
  X509* c = ca.cert.get();
  // These calls return an Error that tests true on failure, so EXPECT_FALSE means the extension
  // was added.
  EXPECT_FALSE(
      AddKeyUsage(c, {KeyUsage::DigitalSignature, KeyUsage::KeyCertSign, KeyUsage::CrlSign}));
  EXPECT_FALSE(AddBasicConstraints(c, true, std::nullopt));
  EXPECT_FALSE(AddSubjectKeyId(c, take(PublicKeyBitsSha1(ca.key.get()))));
  // Signing comes last because the signature covers the extensions; one added afterwards would
  // leave it invalid.
  EXPECT_FALSE(SignCert(c, ca.key.get()));
  return ca;
}

// A TLS server certificate for `dns`, requested by a CSR that travels as PEM.
X509Ptr issueServer(Issuer& ca, const std::vector<std::string>& dns) {
  PKeyPtr key = take(GenerateRsaKey());
  auto subject = take(MakeName({{NID_commonName, dns.front()}}));
  // The request goes out as PEM and is parsed back, so the certificate below is built from what
  // the CSR delivered and not from the local key and subject.
  const std::string csrPem = take(CsrPem(take(NewCsr(key.get(), subject.get())).get()));
  X509ReqPtr req = take(ParseCsr(derOf(csrPem)));

  // The issuer name is copied from the CA's subject, since chain building looks up the issuer by
  // that name. The subject and public key are borrowed from req, which therefore has to stay alive
  // while they are used.
  X509Ptr cert =
      take(NewCert(take(Serial(7)).get(), X509_get_subject_name(ca.cert.get()),
                   X509_REQ_get_subject_name(req.get()), X509_REQ_get0_pubkey(req.get()), 10));
  X509* c = cert.get();
  EXPECT_FALSE(AddKeyUsage(c, {KeyUsage::DigitalSignature, KeyUsage::KeyEncipherment}));
  EXPECT_FALSE(AddBasicConstraints(c, false, std::nullopt));
  EXPECT_FALSE(AddExtKeyUsage(c, {NID_server_auth}));
  EXPECT_FALSE(AddSubjectKeyId(c, take(SpkiSha1(X509_REQ_get0_pubkey(req.get())))));
  // Ties the leaf to this CA's key and not just to its name. makeCa has already given the CA its
  // subject key id by this point.
  EXPECT_FALSE(AddAuthorityKeyId(c, ca.cert.get()));
  // Every name goes in here, including the first, which is also the common name: OpenSSL ignores
  // the common name for host checks once DNS names are present.
  EXPECT_FALSE(AddDnsNames(c, dns));
  EXPECT_FALSE(SignCert(c, ca.key.get()));
  return cert;
}

// X509_verify_cert's verdict on `leaf` under `anchor` for a TLS server named `host`.
int verifyServer(X509* leaf, X509* anchor, const std::string& host) {
  X509StorePtr store(X509_STORE_new());
  // The store takes its own reference, so the caller keeps ownership of anchor. Nothing else is
  // added, so system roots play no part in the verdict.
  X509_STORE_add_cert(store.get(), anchor);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The nullptr means no intermediates are offered: the leaf must be issued directly by the
  // anchor. ctx is declared after store and so is destroyed before it.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  // Purpose and host are set after the init call, which sets up the parameters they change.
  // Without them only the chain would be judged, not the server usage or the name.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(Crypto, KeysSurviveTheirPemForms) {
  PKeyPtr rsa = take(GenerateRsaKey());
  // The EC key is here for the encoder that has to refuse it: PKCS #1 describes RSA keys only.
  PKeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    Result<std::string> (*encode)(EVP_PKEY*);
    const char* type;  // PEM block type expected, or nullptr when encoding must fail
  } cases[] = {
      {"rsa pkcs1", rsa.get(), KeyPemPkcs1, kPemRsaPrivateKey},
      {"rsa pkcs8", rsa.get(), KeyPemPkcs8, kPemPrivateKey},
      {"ec pkcs8", ec.get(), KeyPemPkcs8, kPemPrivateKey},
      {"ec pkcs1", ec.get(), KeyPemPkcs1, nullptr},
  };
  // The trace adds the row's name to any failure below, including the ASSERT lines that carry no
  // name of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = c.encode(c.key);
    if (!c.type) {
      EXPECT_FALSE(pem.Ok());
      continue;
    }
    ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
    EXPECT_EQ(FirstPemBlock(*pem).type, c.type);
    auto back = ParseKeyPem(*pem);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    // EVP_PKEY_eq compares the public parts and can return negative values for keys it cannot
    // compare, so the result is checked against exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(back->get(), c.key), 1);
    // The private half came back too: it signs what the original key verifies.
    const std::string msg = "device token";
    MdCtxPtr sign(EVP_MD_CTX_new()), verify(EVP_MD_CTX_new());
    unsigned char sig[512];
    // len goes in as the buffer's capacity and comes out as the signature's real length, which the
    // verify call needs. An RSA signature is as long as the modulus, so 512 bytes hold one from a
    // key of up to 4096 bits.
    size_t len = sizeof sig;
    ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, back->get()), 1);
    ASSERT_EQ(EVP_DigestSign(sign.get(), sig, &len,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, c.key), 1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), sig, len,
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
  }
}

TEST(Crypto, IssuedServerCertVerifiesUnderItsCaOnly) {
  Issuer ca = makeCa("Test Root");
  Issuer stranger = makeCa("Test Root");  // same name, other key
  X509Ptr issued = issueServer(ca, {"device.local", "mqtt.local"});
  // The leaf is judged as a peer would get it: through its PEM.
  X509Ptr leaf = take(ParseCertPem(take(CertPem(issued.get()))));

  // The last row depends on the authority key id. The stranger has the right name but another key
  // id, so OpenSSL finds no issuer at all; by name alone it would pick the stranger and report a
  // bad signature instead.
  struct Case {
    const char* name;
    X509* anchor;
    std::string host;
    int want;
  } cases[] = {
      {"first name", ca.cert.get(), "device.local", X509_V_OK},
      {"second name", ca.cert.get(), "mqtt.local", X509_V_OK},
      {"name not in the cert", ca.cert.get(), "other.local", X509_V_ERR_HOSTNAME_MISMATCH},
      {"other CA", stranger.cert.get(), "device.local",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    const int got = verifyServer(leaf.get(), c.anchor, c.host);
    EXPECT_EQ(got, c.want) << c.name << ": " << X509_verify_cert_error_string(got);
  }

  // The openssl tool, an independent reader, agrees.
  testing::TempDir dir;
  testing::WriteFile(dir / "ca.pem", take(CertPem(ca.cert.get())));
  testing::WriteFile(dir / "leaf.pem", take(CertPem(leaf.get())));
  // The / binds tighter than +, so each path is joined before the text around it is appended. The
  // single quotes keep a path with spaces as one argument.
  const std::string cmd = "openssl verify -CAfile '" + dir / "ca.pem" +
                          "' -purpose sslserver -verify_hostname mqtt.local '" + dir / "leaf.pem" +
                          "' >/dev/null 2>&1";
  // std::system returns a wait status, not an exit code, hence the two macros. If the tool is not
  // installed the shell exits with 127, so the test fails instead of passing unnoticed.
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
}

TEST(Crypto, BadPemIsRefusedWithAClearError) {
  PKeyPtr key = take(GenerateRsaKey());
  const std::string keyPem = take(KeyPemPkcs1(key.get()));
  const std::string keyDer = derOf(keyPem);
  const std::string pkcs8Der = derOf(take(KeyPemPkcs8(key.get())));
  Issuer ca = makeCa("Bad Input Root");
  const std::string certPem = take(CertPem(ca.cert.get()));
  const std::string certDer = derOf(certPem);
  std::string csrDer =
      derOf(take(CsrPem(take(NewCsr(key.get(), X509_get_subject_name(ca.cert.get()))).get())));
  // Flipping one bit leaves the DER lengths intact, so the request still parses and only its
  // signature check can fail.
  csrDer.back() ^= 1;  // the last byte belongs to the signature

  // Each lambda drops the value and returns the Error by value, so one table can drive three
  // parsers with different result types. ParseCsr takes DER, so its lambda unwraps the PEM first.
  auto parseKey = [](const std::string& pem) { return ParseKeyPem(pem).Err(); };
  auto parseCert = [](const std::string& pem) { return ParseCertPem(pem).Err(); };
  auto parseCsr = [](const std::string& pem) { return ParseCsr(derOf(pem)).Err(); };
  struct Case {
    const char* name;
    std::function<Error(const std::string&)> parse;
    // The trailing-data rows append one zero byte to a complete encoding, so the object itself is
    // still readable. The garbage key passes its length explicitly because a leading zero byte
    // would otherwise end the string.
    std::string input;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"empty", parseKey, "", "no PEM block found"},
      {"plain text", parseCert, "not PEM at all\n", "no PEM block found"},
      {"cert as key", parseKey, certPem,
       "PEM block type[CERTIFICATE] is not an unencrypted private key"},
      {"key as cert", parseCert, keyPem, "PEM block type[RSA PRIVATE KEY] should be CERTIFICATE"},
      {"encrypted key", parseKey, pemOf("ENCRYPTED PRIVATE KEY", pkcs8Der),
       "PEM block type[ENCRYPTED PRIVATE KEY] is not an unencrypted private key"},
      {"garbage key", parseKey, pemOf(kPemRsaPrivateKey, std::string("\x00\x01\x02\x03", 4)),
       "not a PKCS #1 RSA private key"},
      {"key with trailing data", parseKey, pemOf(kPemRsaPrivateKey, keyDer + '\0'),
       "trailing data after the PKCS #1 RSA private key"},
      {"garbage cert", parseCert, pemOf(kPemCertificate, "\x30\x03\x02\x01\x01"),
       "malformed certificate"},
      {"cert with trailing data", parseCert, pemOf(kPemCertificate, certDer + '\0'),
       "trailing data after the certificate"},
      {"csr with a broken signature", parseCsr, pemOf(kPemCertificateRequest, csrDer),
       "certificate request signature does not verify"},
  };
  for (const auto& c : cases) {
    const Error err = c.parse(c.input);
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(startsWith(err.Text(), c.want)) << c.name << ": " << err.Text();
  }
}

TEST(Crypto, DigestsMatchPublishedVectors) {
  struct Case {
    const EVP_MD* md;
    std::string data;
    std::string hex;
  } cases[] = {
      {EVP_md5(), "", "d41d8cd98f00b204e9800998ecf8427e"},
      {EVP_sha1(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {EVP_sha256(), "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // Digest returns raw bytes, and Hex turns them into the lowercase text the table holds.
  for (const auto& c : cases) EXPECT_EQ(Hex(take(Digest(c.md, c.data))), c.hex) << c.data;
}

TEST(Crypto, AesGcmSealsAndRefusesTamperedOrForeignBytes) {
  const std::string key(32, 'k');
  const std::string sealed = take(SealAesGcm(key, "secret"));
  // A sealed message is nonce, ciphertext and tag. GCM does not pad, so the 6 letters of "secret"
  // give 6 bytes. ASSERT stops here on a wrong size, before the code below indexes into the
  // message.
  ASSERT_EQ(sealed.size(), kGcmNonceSize + 6 + kGcmTagSize);
  EXPECT_NE(sealed, take(SealAesGcm(key, "secret"))) << "a fresh nonce every time";
  EXPECT_EQ(take(OpenAesGcm(key, sealed)), "secret");
  EXPECT_EQ(take(OpenAesGcm(key, take(SealAesGcm(key, "")))), "");

  std::string tampered = sealed;
  // The index just past the nonce is the first ciphertext byte. Decryption alone would yield a
  // changed letter; the tag check is what turns it into an error.
  tampered[kGcmNonceSize] ^= 1;
  EXPECT_EQ(OpenAesGcm(key, tampered).Err().Text(), "message authentication failed");
  EXPECT_EQ(OpenAesGcm(std::string(32, 'o'), sealed).Err().Text(), "message authentication failed");
  // Eleven bytes are too few to hold even the tag, and this gets a different error from a message
  // that fails authentication.
  EXPECT_EQ(OpenAesGcm(key, sealed.substr(0, 11)).Err().Text(), "decrypt failed");
  EXPECT_TRUE(SealAesGcm("short", "x").Err());
}

}  // namespace
}  // namespace tavri::toolkit::crypto
