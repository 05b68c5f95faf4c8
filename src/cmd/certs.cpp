// The certificate tools on OpenSSL 3: a self-signed root pair,
// pairs issued by that root, and a modulus check of a key/cert pair.
#include "cmd/certs.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tavri::cmd {
namespace {

// ---------------------------------------------------------------------------
// Ownership of OpenSSL objects.

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

void freeOpenSSL(void* p) noexcept {
  OPENSSL_free(p);
}

using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using GenNamePtr = std::unique_ptr<GENERAL_NAME, Free<GENERAL_NAME_free>>;
using Ia5Ptr = std::unique_ptr<ASN1_IA5STRING, Free<ASN1_IA5STRING_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Free<OSSL_DECODER_CTX_free>>;
using MallocPtr = std::unique_ptr<char, Free<freeOpenSSL>>;
using BytesPtr = std::unique_ptr<unsigned char, Free<freeOpenSSL>>;

constexpr const char* kKeyPEM = "RSA PRIVATE KEY";
constexpr const char* kCertPEM = "CERTIFICATE";
constexpr const char* kCsrPEM = "CERTIFICATE REQUEST";
constexpr int kKeyBits = 2048;
constexpr std::size_t kMaxFileSize = 64u << 20;  // far above any PEM file this tool reads

// The text of the oldest queued OpenSSL error (or `fallback`), and an empty queue.
std::string sslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (reason) text += fmt::format(" ({}{}{})", lib ? lib : "", lib ? ": " : "", reason);
  }
  ERR_clear_error();
  return text;
}

Error sslErr(std::string_view fallback) {
  return Error::New(sslError(fallback));
}

// ---------------------------------------------------------------------------
// Files. Every write is checked to the end, close included; a file that could
// not be written completely is removed (an append is cut back), so no partial
// file is ever left behind looking like a result.

Error osErr(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

bool writeAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class FileKind { Public, Secret };
enum class Existing { Truncate, Refuse };

// Creates or truncates `path` with mode 0666 (public) or 0600 (secret) before
// the umask and writes `data`. A secret file that already exists loses its
// group/other permissions before it is emptied and written, so a key never sits readable by others.
Error writeFile(const std::string& path, std::string_view data, FileKind kind, Existing existing) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (existing == Existing::Refuse) flags |= O_EXCL;
  const mode_t mode = kind == FileKind::Secret ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osErr("open", path, errno);

  int err = 0;
  const char* op = "write";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    op = "stat";
  } else if (kind == FileKind::Secret && (st.st_mode & 0177) != 0 &&
             ::fchmod(fd, st.st_mode & 0600) != 0) {
    err = errno;
    op = "chmod";
  }
  if (err != 0) {  // nothing of the old content was touched yet
    ::close(fd);
    return osErr(op, path, err);
  }
  if (::ftruncate(fd, 0) != 0) {
    err = errno;
    op = "truncate";
  } else if (!writeAll(fd, data, &err)) {
    op = "write";
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  if (err != 0) {
    ::unlink(path.c_str());
    return osErr(op, path, err);
  }
  return {};
}

// Appends `data` to the existing file `path`; on failure the file is cut back
// to its former length.
Error appendFile(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osErr("open", path, errno);
  int err = 0;
  const char* op = "write";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    op = "stat";
    ::close(fd);
    return osErr(op, path, err);
  }
  if (!writeAll(fd, data, &err)) op = "write";
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  if (err != 0) {
    (void)::truncate(path.c_str(), st.st_size);
    return osErr(op, path, err);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osErr("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osErr("read", path, err);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return Errorf("read {}: file too large", path);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// True unless the path certainly does not exist (Go's !os.IsNotExist(stat)).
bool mayExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// True when both paths name the same file: equal once normalised, or the same
// inode when both exist (links, "./" and the like).
bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// ---------------------------------------------------------------------------
// PEM.

struct PemBlock {
  std::string type;  // "" when the data holds no PEM block
  std::string der;
};

// The first PEM block of `data`.
PemBlock firstPemBlock(const std::string& data) {
  PemBlock block;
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
    MallocPtr n(name), h(header);
    BytesPtr d(der);
    block.type = name;
    block.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  }
  ERR_clear_error();
  return block;
}

template <class T, int (*Write)(BIO*, const T*)>
Result<std::string> toPem(const T* obj) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || Write(bio.get(), obj) != 1) return sslErr("PEM encoding failed");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// The key as a PKCS #1 "RSA PRIVATE KEY" block.
Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return sslErr("PEM encoding failed");
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  std::string out(p, static_cast<std::size_t>(n));
  if (out.rfind(std::string("-----BEGIN ") + kKeyPEM + "-----", 0) != 0) {
    return Error::New("PEM encoding failed: not a PKCS #1 RSA key");
  }
  return out;
}

// Reads `path` and returns its first PEM block, which must be of type `want`;
// `what` names the file in the error ("key", "cert", "csr").
Result<PemBlock> readPem(const std::string& path, const char* want, std::string_view what,
                         std::string* raw = nullptr) {
  auto data = readFile(path);
  if (!data) return data.Err();
  PemBlock block = firstPemBlock(*data);
  if (block.type != want)
    return Errorf("{} pem block type[{}] should be {}", what, block.type, want);
  if (raw) *raw = std::move(*data);
  return block;
}

// ---------------------------------------------------------------------------
// Parsing.

// A PKCS #1 RSAPrivateKey, the whole of `der`, that is a consistent key pair.
Result<PKey> parsePkcs1Key(const std::string& der) {
  EVP_PKEY* raw = nullptr;
  DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!dctx) return sslErr("no PKCS #1 decoder");
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || !raw) {
    EVP_PKEY_free(raw);
    return sslErr("not a PKCS #1 RSA private key");
  }
  PKey key(raw);
  if (left != 0) return Error::New("trailing data after the PKCS #1 RSA private key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return Error::New("not a PKCS #1 RSA private key");
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>> cctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!cctx || EVP_PKEY_pairwise_check(cctx.get()) != 1)
    return sslErr("inconsistent RSA private key");
  ERR_clear_error();
  return key;
}

Result<X509Ptr> parseCert(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return sslErr("malformed certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("trailing data after the certificate");
  }
  return cert;
}

Result<ReqPtr> parseCsr(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return sslErr("malformed certificate request");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("trailing data after the certificate request");
  }
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub) return sslErr("certificate request without a usable public key");
  if (X509_REQ_verify(req.get(), pub) != 1)
    return sslErr("certificate request signature does not verify");
  return req;
}

// The modulus of an RSA key.
Result<BnPtr> modulus(const EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 || !n)
    return sslErr("no RSA modulus");
  return BnPtr(n);
}

// ---------------------------------------------------------------------------
// Digests.

Result<std::string> digest(const EVP_MD* md, const unsigned char* data, std::size_t len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, out, &n, md, nullptr) != 1) return sslErr("digest failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// MD5 of the modulus as big-endian bytes without leading zeros.
Result<std::string> modulusMd5(const BIGNUM* n) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  return digest(EVP_md5(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Root: SHA-1 of the subjectPublicKey bit string (RFC 5280 4.2.1.2 method 1).
Result<std::string> publicKeyBitsSha1(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len =
      i2d_PublicKey(key, &der);  // RSA: the PKCS #1 RSAPublicKey, i.e. the bit string's content
  if (len <= 0) return sslErr("encoding the public key failed");
  BytesPtr owned(der);
  return digest(EVP_sha1(), der, static_cast<std::size_t>(len));
}

// Issued certificates (`asn1Identifier`): SHA-1 of the DER SubjectPublicKeyInfo.
Result<std::string> spkiSha1(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return sslErr("encoding the public key failed");
  BytesPtr owned(der);
  return digest(EVP_sha1(), der, static_cast<std::size_t>(len));
}

// ---------------------------------------------------------------------------
// Names, as Go's encoding/asn1 writes them: PrintableString when every byte is
// printable, else UTF8String (which must then be valid UTF-8).

bool printable(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         (b >= '\'' && b <= ')') || (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' ||
         b == '?' || b == '*' || b == '&';
}

bool validUtf8(std::string_view s) {
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t more;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

struct Attr {
  int nid;
  const std::string& value;
};

Result<NamePtr> makeName(std::initializer_list<Attr> attrs) {
  NamePtr name(X509_NAME_new());
  if (!name) return sslErr("out of memory");
  for (const Attr& a : attrs) {
    bool all = true;
    for (unsigned char c : a.value) all = all && printable(c);
    if (!all && !validUtf8(a.value))
      return Errorf("subject value \"{}\" is not valid UTF-8", a.value);
    const int type = all ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(name.get(), a.nid, type,
                                   reinterpret_cast<const unsigned char*>(a.value.data()),
                                   static_cast<int>(a.value.size()), -1, 0) != 1) {
      return sslErr("building the subject failed");
    }
  }
  return name;
}

// ---------------------------------------------------------------------------
// Certificates.

// now + `days` calendar days in local time (Go's time.Now().AddDate(0, 0, days)).
Result<std::pair<time_t, time_t>> validity(int days) {
  const time_t now = std::time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return Error::New("reading the local time failed");
  const long long mday = static_cast<long long>(tm.tm_mday) + days;
  if (mday > INT32_MAX || mday < INT32_MIN)
    return Errorf("validity of {} days is out of range", days);
  tm.tm_mday = static_cast<int>(mday);
  tm.tm_isdst = -1;
  errno = 0;
  const time_t end = std::mktime(&tm);
  if (end == static_cast<time_t>(-1) && errno != 0)
    return Errorf("validity of {} days is out of range", days);
  // Certificates carry times as UTCTime or four-digit GeneralizedTime.
  struct tm utc {};
  if (!gmtime_r(&end, &utc) || utc.tm_year + 1900LL < 0 || utc.tm_year + 1900LL > 9999) {
    return Errorf("validity of {} days ends outside the years 0 to 9999", days);
  }
  return std::make_pair(now, end);
}

template <class T>
Error addExt(X509* cert, int nid, T* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return sslErr("adding an extension failed");
  }
  return {};
}

Error addKeyUsage(X509* cert, std::initializer_list<int> bits) {
  BitsPtr usage(ASN1_BIT_STRING_new());
  if (!usage) return sslErr("out of memory");
  for (int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) return sslErr("out of memory");
  }
  return addExt(cert, NID_key_usage, usage.get(), true);
}

Error addBasicConstraints(X509* cert, bool ca, std::optional<long> pathlen) {
  ConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return sslErr("out of memory");
  bc->ca = ca ? 0xFF : 0;
  if (pathlen) {
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, *pathlen) != 1)
      return sslErr("out of memory");
  }
  return addExt(cert, NID_basic_constraints, bc.get(), true);
}

Error addSubjectKeyId(X509* cert, const std::string& id) {
  OctetPtr oct(ASN1_OCTET_STRING_new());
  if (!oct || ASN1_OCTET_STRING_set(oct.get(), reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size())) != 1) {
    return sslErr("out of memory");
  }
  return addExt(cert, NID_subject_key_identifier, oct.get(), false);
}

// As Go does for a certificate whose issuer is another certificate: the
// authority key identifier is the issuer's subject key identifier, if any.
Error addAuthorityKeyId(X509* cert, X509* issuer) {
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer);
  ERR_clear_error();
  if (!skid || ASN1_STRING_length(skid) == 0) return {};
  if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_subject_name(cert)) == 0) return {};
  AkidPtr akid(AUTHORITY_KEYID_new());
  if (!akid || !(akid->keyid = ASN1_OCTET_STRING_dup(skid))) return sslErr("out of memory");
  return addExt(cert, NID_authority_key_identifier, akid.get(), false);
}

Error addExtKeyUsage(X509* cert, std::initializer_list<int> nids) {
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku) return sslErr("out of memory");
  for (int nid : nids) {
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);  // a static object: freeing it is a no-op
    if (!obj || sk_ASN1_OBJECT_push(eku.get(), obj) <= 0) return sslErr("out of memory");
  }
  return addExt(cert, NID_ext_key_usage, eku.get(), false);
}

Error addDnsNames(X509* cert, const std::vector<std::string>& dns) {
  if (dns.empty()) return {};
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return sslErr("out of memory");
  for (const std::string& host : dns) {
    for (unsigned char c : host) {
      if (c >= 0x80) return Errorf("DNS name \"{}\" cannot be encoded as an IA5String", host);
    }
    Ia5Ptr ia5(ASN1_IA5STRING_new());
    if (!ia5 || ASN1_STRING_set(ia5.get(), host.data(), static_cast<int>(host.size())) != 1) {
      return sslErr("out of memory");
    }
    GenNamePtr gn(GENERAL_NAME_new());
    if (!gn) return sslErr("out of memory");
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) return sslErr("out of memory");
    gn.release();
  }
  return addExt(cert, NID_subject_alt_name, names.get(), false);
}

// Version 3, serial, issuer, subject, validity and public key of a new certificate.
Result<X509Ptr> newCert(ASN1_INTEGER* serial, const X509_NAME* issuer, const X509_NAME* subject,
                        EVP_PKEY* pub, int days) {
  auto span = validity(days);
  if (!span) return span.Err();
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial) != 1 ||
      X509_set_issuer_name(cert.get(), issuer) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), pub) != 1) {
    return sslErr("building the certificate failed");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), span->first) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), span->second)) {
    return sslErr("validity period cannot be encoded");
  }
  return cert;
}

Error sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return sslErr("signing the certificate failed");
  return {};
}

Result<IntPtr> serialOf(long value) {
  IntPtr serial(ASN1_INTEGER_new());
  if (!serial || ASN1_INTEGER_set(serial.get(), value) != 1) return sslErr("out of memory");
  return serial;
}

// A random serial in [0, 2^128).
Result<IntPtr> randomSerial() {
  BnPtr limit(BN_new()), value(BN_new());
  if (!limit || !value || BN_set_bit(limit.get(), 128) != 1 ||
      BN_rand_range(value.get(), limit.get()) != 1) {
    return sslErr("random number generation failed");
  }
  IntPtr serial(BN_to_ASN1_INTEGER(value.get(), nullptr));
  if (!serial) return sslErr("out of memory");
  return serial;
}

Result<PKey> generateKey() {
  PKey key(EVP_RSA_gen(kKeyBits));
  if (!key) return sslErr("RSA key generation failed");
  return key;
}

Result<X509Ptr> rootCert(EVP_PKEY* key, ASN1_INTEGER* serial, const CertFlags& flags) {
  auto name = makeName({{NID_countryName, flags.country},
                        {NID_organizationName, flags.organization},
                        {NID_commonName, flags.common_name}});
  if (!name) return name.Err();
  auto skid = publicKeyBitsSha1(key);
  if (!skid) return skid.Err();
  auto cert = newCert(serial, name->get(), name->get(), key, flags.expiry_days);
  if (!cert) return cert.Err();
  X509* c = cert->get();
  if (Error e = addKeyUsage(c, {0, 5, 6})) return e;  // digitalSignature, keyCertSign, cRLSign
  if (Error e = addBasicConstraints(c, true, std::nullopt)) return e;
  if (Error e = addSubjectKeyId(c, *skid)) return e;
  if (Error e = sign(c, key)) return e;
  return std::move(*cert);
}

enum class Kind { Client, Signing, Server };

Result<X509Ptr> issuedCert(Kind kind, X509_REQ* req, X509* root, EVP_PKEY* rootKey,
                           const std::string& skid, const std::vector<std::string>& dns, int days) {
  const EVP_PKEY* rootPub = X509_get0_pubkey(root);
  if (!rootPub || EVP_PKEY_eq(rootPub, rootKey) != 1) {
    ERR_clear_error();
    return Error::New("provided private key doesn't match the root certificate's public key");
  }
  auto serial = serialOf(kind == Kind::Client ? 2 : 1);
  if (!serial) return serial.Err();
  auto cert = newCert(serial->get(), X509_get_subject_name(root), X509_REQ_get_subject_name(req),
                      X509_REQ_get0_pubkey(req), days);
  if (!cert) return cert.Err();
  X509* c = cert->get();
  Error err;
  switch (kind) {
    case Kind::Client:  // digitalSignature, keyEncipherment; clientAuth, emailProtection
      if (!(err = addKeyUsage(c, {0, 2})))
        err = addExtKeyUsage(c, {NID_client_auth, NID_email_protect});
      break;
    case Kind::Signing:  // digitalSignature, keyCertSign, cRLSign
      if (!(err = addKeyUsage(c, {0, 5, 6}))) err = addBasicConstraints(c, true, 100);
      break;
    case Kind::Server:  // digitalSignature, keyEncipherment
      if (!(err = addKeyUsage(c, {0, 2}))) err = addBasicConstraints(c, false, std::nullopt);
      break;
  }
  if (err) return err;
  if (Error e = addSubjectKeyId(c, skid)) return e;
  if (Error e = addAuthorityKeyId(c, root)) return e;
  if (kind != Kind::Client) {
    if (Error e = addDnsNames(c, dns)) return e;
  }
  if (Error e = sign(c, rootKey)) return e;
  return std::move(*cert);
}

Result<ReqPtr> makeCsr(EVP_PKEY* key, const CertFlags& flags) {
  auto name = makeName({{NID_countryName, flags.country}, {NID_commonName, flags.common_name}});
  if (!name) return name.Err();
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), name->get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return sslErr("building the request failed");
  }
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return sslErr("signing the request failed");
  return req;
}

// Removes the request file when the command ends, whatever the outcome.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

Error GenRoot(const std::string& out_dir, const CertFlags& flags, std::ostream& out) {
  const std::string keyPath = fmt::format("{}/{}", out_dir, "root.key");
  const std::string certPath = fmt::format("{}/{}", out_dir, "root.cert");
  if (mayExist(keyPath)) return Errorf("root key[{}] already exists, please remove first", keyPath);
  if (mayExist(certPath))
    return Errorf("root cert[{}] already exists, please remove first", certPath);

  auto key = generateKey();
  if (!key) return Errorf("generating private key: {}", key.Err());
  auto serial = randomSerial();
  if (!serial) return Errorf("failed to generate serial number : {}", serial.Err());
  // The certificate is complete before anything is written: a subject or
  // validity that cannot be encoded leaves no orphan root.key behind (which
  // would block the next run).
  auto cert = rootCert(key->get(), serial->get(), flags);
  if (!cert) return Errorf("generating cert: {}", cert.Err());
  auto certPem = toPem<X509, PEM_write_bio_X509>(cert->get());
  if (!certPem) return Errorf("encoding cert pem: {}", certPem.Err());
  auto pem = keyPem(key->get());
  if (!pem) return Errorf("encoding private key pem: {}", pem.Err());

  // O_EXCL: a root file that appeared since the checks above is never overwritten.
  if (Error e = writeFile(keyPath, *pem, FileKind::Secret, Existing::Refuse)) return e;
  if (Error e = writeFile(certPath, *certPem, FileKind::Public, Existing::Refuse)) return e;

  return Verify(keyPath, certPath, out);
}

Error GenIntermediateCert(const std::string& root_key, const std::string& root_cert,
                          const std::string& out_dir, const std::string& name,
                          const std::vector<std::string>& dns, bool client, const CertFlags& flags,
                          std::ostream& out) {
  if (name.empty()) return Error::New("must give name");
  if (root_key.empty() || root_cert.empty())
    return Error::New("must give parent root and cert file names");
  const std::string rootKeyPath = fmt::format("{}/{}", out_dir, root_key);
  const std::string rootCertPath = fmt::format("{}/{}", out_dir, root_cert);

  const std::string csrPath = fmt::format("{}/{}", out_dir, "request.csr");
  const std::string keyPath = fmt::format("{}/{}.key", out_dir, name);
  const std::string certPath = fmt::format("{}/{}.cert", out_dir, name);

  // Never write over the root pair (nor let the request file replace it).
  for (const std::string* path : {&keyPath, &certPath}) {
    if (sameFile(*path, rootKeyPath)) {
      return Errorf("name[{}] would overwrite root key[{}], choose another name", name,
                    rootKeyPath);
    }
    if (sameFile(*path, rootCertPath)) {
      return Errorf("name[{}] would overwrite root cert[{}], choose another name", name,
                    rootCertPath);
    }
  }
  if (sameFile(csrPath, rootKeyPath))
    return Errorf("root key[{}] is the request file, choose another file", rootKeyPath);
  if (sameFile(csrPath, rootCertPath)) {
    return Errorf("root cert[{}] is the request file, choose another file", rootCertPath);
  }

  RemoveOnExit removeCsr(csrPath);

  auto key = generateKey();
  if (!key) return Errorf("generating private key: {}", key.Err());

  auto csr = makeCsr(key->get(), flags);
  if (!csr) return Errorf("generating csr: {}", csr.Err());
  auto csrPem = toPem<X509_REQ, PEM_write_bio_X509_REQ>(csr->get());
  if (!csrPem) return Errorf("encoding csr pem: {}", csrPem.Err());
  if (Error e = writeFile(csrPath, *csrPem, FileKind::Public, Existing::Truncate)) {
    return Errorf("encoding csr pem: {}", e);
  }

  auto keyText = keyPem(key->get());
  if (!keyText) return Errorf("encoding private key pem: {}", keyText.Err());
  if (Error e = writeFile(keyPath, *keyText, FileKind::Secret, Existing::Truncate)) {
    return Errorf("encoding private key pem: {}", e);
  }

  auto rootKeyBlock = readPem(rootKeyPath, kKeyPEM, "key");
  if (!rootKeyBlock) return rootKeyBlock.Err();
  auto rootKey = parsePkcs1Key(rootKeyBlock->der);
  if (!rootKey) return Errorf("parsing private key: {}", rootKey.Err());

  std::string rootCertBytes;
  auto rootCertBlock = readPem(rootCertPath, kCertPEM, "cert", &rootCertBytes);
  if (!rootCertBlock) return rootCertBlock.Err();
  auto rootCert = parseCert(rootCertBlock->der);
  if (!rootCert) return Errorf("parsing cert: {}", rootCert.Err());

  auto csrBlock = readPem(csrPath, kCsrPEM, "csr");
  if (!csrBlock) return csrBlock.Err();
  auto req = parseCsr(csrBlock->der);
  if (!req) return Errorf("parsing csr pem: {}", req.Err());

  auto skid = spkiSha1(X509_REQ_get0_pubkey(req->get()));
  if (!skid) return Errorf("generating  cert: {}", skid.Err());

  const Kind kind = client ? Kind::Client : flags.ca ? Kind::Signing : Kind::Server;
  auto cert =
      issuedCert(kind, req->get(), rootCert->get(), rootKey->get(), *skid, dns, flags.expiry_days);
  if (!cert) return Errorf("generating  cert: {}", cert.Err());

  auto certPem = toPem<X509, PEM_write_bio_X509>(cert->get());
  if (!certPem) return Errorf("encoding cert pem: {}", certPem.Err());
  if (Error e = writeFile(certPath, *certPem, FileKind::Public, Existing::Truncate)) {
    return Errorf("encoding cert pem: {}", e);
  }

  if (Error e = Verify(keyPath, certPath, out)) return Errorf("failed verification: {}", e);

  if (Error e = appendFile(certPath, rootCertBytes))
    return Errorf("appending root cert to cert: {}", e);
  return {};
}

Error Verify(const std::string& key_path, const std::string& cert_path, std::ostream& out) {
  auto keyBlock = readPem(key_path, kKeyPEM, "key");
  if (!keyBlock) return keyBlock.Err();
  auto key = parsePkcs1Key(keyBlock->der);
  if (!key) return Errorf("parsing private key: {}", key.Err());

  auto certBlock = readPem(cert_path, kCertPEM, "cert");
  if (!certBlock) return certBlock.Err();
  auto cert = parseCert(certBlock->der);
  if (!cert) return Errorf("parsing cert: {}", cert.Err());
  const EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  ERR_clear_error();
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
    return Error::New("cert pub key is not RSA");

  auto keyN = modulus(key->get());
  if (!keyN) return keyN.Err();
  auto certN = modulus(pub);
  if (!certN) return certN.Err();
  auto keySum = modulusMd5(keyN->get());
  if (!keySum) return keySum.Err();
  auto certSum = modulusMd5(certN->get());
  if (!certSum) return certSum.Err();
  out << "key  modulus md5: " << hex(*keySum) << "\n";
  out << "cert modulus md5: " << hex(*certSum) << "\n";
  out.flush();

  if (BN_cmp(keyN->get(), certN->get()) != 0)
    return Error::New("private key and cert modulu doesn't match");
  return {};
}

}  // namespace tavri::cmd
