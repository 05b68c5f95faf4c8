// The certificate tools: a self-signed root pair, pairs issued by that root,
// and a modulus check of a key/cert pair. The profiles (which extensions,
// which serials) are decided here; the encoding is the crypto toolkit's.
#include "cmd/certs.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "toolkit/crypto/digest.hpp"
#include "toolkit/crypto/issue.hpp"
#include "toolkit/crypto/openssl.hpp"
#include "toolkit/crypto/pem.hpp"

namespace tavri::cmd {
namespace {

namespace crypto = toolkit::crypto;
using crypto::KeyUsage;

// 64u << 20 is 67,108,864 bytes. readFile accepts a file of exactly that size and refuses one that
// is a single byte longer.
constexpr std::size_t kMaxFileSize = 64u << 20;  // far above any PEM file this tool reads

// ---------------------------------------------------------------------------
// Files. Every write is checked to the end, close included; a file that could
// not be written completely is removed (an append is cut back), so no partial
// file is ever left behind looking like a result.

Error osErr(std::string_view op, const std::string& path, int err) {
  // The error number comes in as an argument because cleanup such as close may change errno before
  // the message is built.
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

bool writeAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked. With 1000 bytes to go and 600 written, the view
    // shrinks to the last 400 and the loop goes round again. EINTR counts as no progress and is
    // retried.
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
// Refuse protects the root pair, which must not be replaced. Truncate lets an issued pair and the
// request file be written again under the same name.
enum class Existing { Truncate, Refuse };

// Creates or truncates `path` with mode 0666 (public) or 0600 (secret) before
// the umask and writes `data`. A secret file that already exists loses its
// group/other permissions before it is emptied and written, so a key never sits readable by others.
Error writeFile(const std::string& path, std::string_view data, FileKind kind, Existing existing) {
  // O_TRUNC is left out on purpose: opening must not empty the file, because the permissions of an
  // existing secret file have to be narrowed first. The ftruncate below does the emptying.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (existing == Existing::Refuse) flags |= O_EXCL;
  const mode_t mode = kind == FileKind::Secret ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  // Returning here skips the unlink further down, so a file that made O_EXCL fail stays untouched.
  if (fd < 0) return osErr("open", path, errno);

  int err = 0;
  const char* op = "write";
  struct stat st {};
  // The mode given to open counts only for a file it creates, so an existing one is checked here.
  // 0644 & 0177 is 044, not zero, so the file is set to 0644 & 0600 = 0600. A file at 0400 passes
  // unchanged.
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
  // Some file systems report a failed write only at close, so its result counts too. The err == 0
  // test keeps an earlier error from being replaced by this later one.
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  // From the truncate on, the old content is lost anyway, so after a failure the file is removed
  // rather than restored.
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
    // There is no O_CREAT, so a missing file is an error and not the start of a new one. O_APPEND
    // puts each write at the current end of the file.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osErr("open", path, errno);
  int err = 0;
  const char* op = "write";
  struct stat st {};
  // The size must be taken before the first write, as it is the length to return to. If a
  // 1200-byte file has grown to 1500 when a write fails, it is cut back to 1200.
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

// Reads until end of file instead of trusting a size asked for beforehand. An empty file gives an
// empty string, not an error.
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
    // The limit is tested before the append, so the string never grows past kMaxFileSize.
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
  // Any failure other than ENOENT, such as a directory that may not be searched, counts as
  // existing. GenRoot then stops instead of going on in doubt.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// True when both paths name the same file: equal once normalised, or the same
// inode when both exist (links, "./" and the like).
bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // Comparing the text also works for files not yet created: "dev/certs/./root.key" and
  // "dev/certs/root.key" both normalise to the latter. The inode test after it needs files on
  // disk, and its ec argument turns a failed lookup into false instead of an exception.
  if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// ---------------------------------------------------------------------------
// PEM files.

// Reads `path` and returns its first PEM block, which must be of type `want`;
// `what` names the file in the error ("key", "cert", "csr").
Result<crypto::PemBlock> readPem(const std::string& path, const char* want, std::string_view what,
                                 std::string* raw = nullptr) {
  auto data = readFile(path);
  if (!data) return data.Err();
  crypto::PemBlock block = crypto::FirstPemBlock(*data);
  // Only the first block counts, so a certificate file with the root appended still yields its own
  // certificate here.
  if (block.type != want)
    return Errorf("{} pem block type[{}] should be {}", what, block.type, want);
  // `raw` receives the whole file text, not just the first block, and is left alone when the type
  // check fails.
  if (raw) *raw = std::move(*data);
  return block;
}

// ---------------------------------------------------------------------------
// Certificates.

Result<crypto::X509Ptr> rootCert(EVP_PKEY* key, ASN1_INTEGER* serial, const CertFlags& flags) {
  auto name = crypto::MakeName({{NID_countryName, flags.country},
                                {NID_organizationName, flags.organization},
                                {NID_commonName, flags.common_name}});
  if (!name) return name.Err();
  auto skid = crypto::PublicKeyBitsSha1(key);
  if (!skid) return skid.Err();
  // The same name is passed as issuer and subject, and the same key is certified and later signs,
  // which is what makes this certificate self-signed.
  auto cert = crypto::NewCert(serial, name->get(), name->get(), key, flags.expiry_days);
  if (!cert) return cert.Err();
  X509* c = cert->get();
  if (Error e = crypto::AddKeyUsage(
          c, {KeyUsage::DigitalSignature, KeyUsage::KeyCertSign, KeyUsage::CrlSign}))
    return e;
  if (Error e = crypto::AddBasicConstraints(c, true, std::nullopt)) return e;
  if (Error e = crypto::AddSubjectKeyId(c, *skid)) return e;
  // Signing comes last because the signature covers the extensions. One added afterwards would
  // make it invalid.
  if (Error e = crypto::SignCert(c, key)) return e;
  return std::move(*cert);
}

// Selects the extensions in issuedCert. Only Signing yields a certificate that may sign others.
enum class Kind { Client, Signing, Server };

Result<crypto::X509Ptr> issuedCert(Kind kind, X509_REQ* req, X509* root, EVP_PKEY* rootKey,
                                   const std::string& skid, const std::vector<std::string>& dns,
                                   int days) {
  const EVP_PKEY* rootPub = X509_get0_pubkey(root);
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative values mean different or not
  // comparable, hence the test against 1. Without this check a mismatched root pair would produce
  // a certificate whose signature does not verify against the root.
  if (!rootPub || EVP_PKEY_eq(rootPub, rootKey) != 1) {
    ERR_clear_error();
    return Error::New("provided private key doesn't match the root certificate's public key");
  }
  auto serial = crypto::Serial(kind == Kind::Client ? 2 : 1);
  if (!serial) return serial.Err();
  // The issuer is the root's subject, while subject and public key come from the request. The root
  // key is used only for the signature at the end.
  auto cert = crypto::NewCert(serial->get(), X509_get_subject_name(root),
                              X509_REQ_get_subject_name(req), X509_REQ_get0_pubkey(req), days);
  if (!cert) return cert.Err();
  X509* c = cert->get();
  Error err;
  // In each case the second extension is added only if the first call gave no error, so err holds
  // the first failure and one check after the switch is enough.
  switch (kind) {
    case Kind::Client:
      if (!(err = crypto::AddKeyUsage(c, {KeyUsage::DigitalSignature, KeyUsage::KeyEncipherment})))
        err = crypto::AddExtKeyUsage(c, {NID_client_auth, NID_email_protect});
      break;
    case Kind::Signing:
      if (!(err = crypto::AddKeyUsage(
                c, {KeyUsage::DigitalSignature, KeyUsage::KeyCertSign, KeyUsage::CrlSign})))
        err = crypto::AddBasicConstraints(c, true, 100);
      break;
    case Kind::Server:
      if (!(err = crypto::AddKeyUsage(c, {KeyUsage::DigitalSignature, KeyUsage::KeyEncipherment})))
        err = crypto::AddBasicConstraints(c, false, std::nullopt);
      break;
  }
  if (err) return err;
  if (Error e = crypto::AddSubjectKeyId(c, skid)) return e;
  if (Error e = crypto::AddAuthorityKeyId(c, root)) return e;
  // Host names go into server and signing certificates. For a client certificate the dns list is
  // ignored without an error.
  if (kind != Kind::Client) {
    if (Error e = crypto::AddDnsNames(c, dns)) return e;
  }
  if (Error e = crypto::SignCert(c, rootKey)) return e;
  return std::move(*cert);
}

Result<crypto::X509ReqPtr> makeCsr(EVP_PKEY* key, const CertFlags& flags) {
  // Only country and common name enter the request, and the issued certificate copies its subject
  // from there. flags.organization therefore affects the root alone.
  auto name =
      crypto::MakeName({{NID_countryName, flags.country}, {NID_commonName, flags.common_name}});
  if (!name) return name.Err();
  return crypto::NewCsr(key, name->get());
}

// Removes the request file when the command ends, whatever the outcome.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored, so it does not matter if the command ended before the request
  // file was written.
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  // A copy would delete the file as soon as it was destroyed, while the command still needs it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

Error GenRoot(const std::string& out_dir, const CertFlags& flags, std::ostream& out) {
  // With out_dir "dev/certs" this is "dev/certs/root.key". The directory must already exist, since
  // nothing here creates it.
  const std::string keyPath = fmt::format("{}/{}", out_dir, "root.key");
  const std::string certPath = fmt::format("{}/{}", out_dir, "root.cert");
  // Either file alone is enough to refuse: a new key beside an old certificate would not form a
  // pair.
  if (mayExist(keyPath)) return Errorf("root key[{}] already exists, please remove first", keyPath);
  if (mayExist(certPath))
    return Errorf("root cert[{}] already exists, please remove first", certPath);

  auto key = crypto::GenerateRsaKey();
  if (!key) return Errorf("generating private key: {}", key.Err());
  auto serial = crypto::RandomSerial();
  if (!serial) return Errorf("failed to generate serial number : {}", serial.Err());
  // The certificate is complete before anything is written: a subject or
  // validity that cannot be encoded leaves no orphan root.key behind (which
  // would block the next run).
  auto cert = rootCert(key->get(), serial->get(), flags);
  if (!cert) return Errorf("generating cert: {}", cert.Err());
  auto certPem = crypto::CertPem(cert->get());
  if (!certPem) return Errorf("encoding cert pem: {}", certPem.Err());
  auto pem = crypto::KeyPemPkcs1(key->get());
  if (!pem) return Errorf("encoding private key pem: {}", pem.Err());

  // O_EXCL: a root file that appeared since the checks above is never overwritten.
  if (Error e = writeFile(keyPath, *pem, FileKind::Secret, Existing::Refuse)) return e;
  if (Error e = writeFile(certPath, *certPem, FileKind::Public, Existing::Refuse)) return e;

  // Verify reads both files back, so the check covers what reached the disk and not just the
  // objects in memory.
  return Verify(keyPath, certPath, out);
}

Error GenIntermediateCert(const std::string& root_key, const std::string& root_cert,
                          const std::string& out_dir, const std::string& name,
                          const std::vector<std::string>& dns, bool client, const CertFlags& flags,
                          std::ostream& out) {
  if (name.empty()) return Error::New("must give name");
  if (root_key.empty() || root_cert.empty())
    return Error::New("must give parent root and cert file names");
  // The root files are looked up inside out_dir, so root_key is a name such as "root.key". An
  // absolute path would also be placed behind out_dir.
  const std::string rootKeyPath = fmt::format("{}/{}", out_dir, root_key);
  const std::string rootCertPath = fmt::format("{}/{}", out_dir, root_cert);

  const std::string csrPath = fmt::format("{}/{}", out_dir, "request.csr");
  const std::string keyPath = fmt::format("{}/{}.key", out_dir, name);
  const std::string certPath = fmt::format("{}/{}.cert", out_dir, name);

  // Never write over the root pair (nor let the request file replace it).
  for (const std::string* path : {&keyPath, &certPath}) {
    // The name "root" with root key "root.key" is caught here, before the new key could replace
    // the root key.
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

  // This must stay below the checks above. Its destructor unlinks csrPath on every return from
  // here on, and would delete a root file that had that path.
  RemoveOnExit removeCsr(csrPath);

  auto key = crypto::GenerateRsaKey();
  if (!key) return Errorf("generating private key: {}", key.Err());

  auto csr = makeCsr(key->get(), flags);
  if (!csr) return Errorf("generating csr: {}", csr.Err());
  auto csrPem = crypto::CsrPem(csr->get());
  if (!csrPem) return Errorf("encoding csr pem: {}", csrPem.Err());
  // The request is written to disk and read back further down, so the certificate is made from the
  // parsed file and not from the object in memory.
  if (Error e = writeFile(csrPath, *csrPem, FileKind::Public, Existing::Truncate)) {
    return Errorf("encoding csr pem: {}", e);
  }

  auto keyText = crypto::KeyPemPkcs1(key->get());
  if (!keyText) return Errorf("encoding private key pem: {}", keyText.Err());
  if (Error e = writeFile(keyPath, *keyText, FileKind::Secret, Existing::Truncate)) {
    return Errorf("encoding private key pem: {}", e);
  }

  auto rootKeyBlock = readPem(rootKeyPath, crypto::kPemRsaPrivateKey, "key");
  if (!rootKeyBlock) return rootKeyBlock.Err();
  auto rootKey = crypto::ParsePkcs1Key(rootKeyBlock->der);
  if (!rootKey) return Errorf("parsing private key: {}", rootKey.Err());

  std::string rootCertBytes;
  // rootCertBytes keeps the complete file for the append at the end, so further certificates in
  // the root file are carried over as well.
  auto rootCertBlock = readPem(rootCertPath, crypto::kPemCertificate, "cert", &rootCertBytes);
  if (!rootCertBlock) return rootCertBlock.Err();
  auto rootCert = crypto::ParseCert(rootCertBlock->der);
  if (!rootCert) return Errorf("parsing cert: {}", rootCert.Err());

  auto csrBlock = readPem(csrPath, crypto::kPemCertificateRequest, "csr");
  if (!csrBlock) return csrBlock.Err();
  auto req = crypto::ParseCsr(csrBlock->der);
  if (!req) return Errorf("parsing csr pem: {}", req.Err());

  // The identifier is derived from the key in the request, which is the key being certified. The
  // root uses PublicKeyBitsSha1 for its own, so the two are not computed alike.
  auto skid = crypto::SpkiSha1(X509_REQ_get0_pubkey(req->get()));
  if (!skid) return Errorf("generating  cert: {}", skid.Err());

  // client is tested first, so with both --client and --ca set the result is a client certificate
  // that cannot sign.
  const Kind kind = client ? Kind::Client : flags.ca ? Kind::Signing : Kind::Server;
  auto cert =
      issuedCert(kind, req->get(), rootCert->get(), rootKey->get(), *skid, dns, flags.expiry_days);
  if (!cert) return Errorf("generating  cert: {}", cert.Err());

  auto certPem = crypto::CertPem(cert->get());
  if (!certPem) return Errorf("encoding cert pem: {}", certPem.Err());
  if (Error e = writeFile(certPath, *certPem, FileKind::Public, Existing::Truncate)) {
    return Errorf("encoding cert pem: {}", e);
  }

  if (Error e = Verify(keyPath, certPath, out)) return Errorf("failed verification: {}", e);

  // The root goes behind the new certificate, giving the leaf-first order that TLS chain files
  // need and that readPem relies on.
  if (Error e = appendFile(certPath, rootCertBytes))
    return Errorf("appending root cert to cert: {}", e);
  return {};
}

Error Verify(const std::string& key_path, const std::string& cert_path, std::ostream& out) {
  auto keyBlock = readPem(key_path, crypto::kPemRsaPrivateKey, "key");
  if (!keyBlock) return keyBlock.Err();
  auto key = crypto::ParsePkcs1Key(keyBlock->der);
  if (!key) return Errorf("parsing private key: {}", key.Err());

  auto certBlock = readPem(cert_path, crypto::kPemCertificate, "cert");
  if (!certBlock) return certBlock.Err();
  auto cert = crypto::ParseCert(certBlock->der);
  if (!cert) return Errorf("parsing cert: {}", cert.Err());
  const EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  // Reading the public key may have left entries in OpenSSL's error queue. They are dropped so
  // that a later call does not report them as its own.
  ERR_clear_error();
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
    return Error::New("cert pub key is not RSA");

  auto keyN = crypto::RsaModulus(key->get());
  if (!keyN) return keyN.Err();
  auto certN = crypto::RsaModulus(pub);
  if (!certN) return certN.Err();
  auto keySum = crypto::ModulusMd5(keyN->get());
  if (!keySum) return keySum.Err();
  auto certSum = crypto::ModulusMd5(certN->get());
  if (!certSum) return certSum.Err();
  // Both sums are printed before the comparison, so a failing pair still shows its two values.
  out << "key  modulus md5: " << crypto::Hex(*keySum) << "\n";
  out << "cert modulus md5: " << crypto::Hex(*certSum) << "\n";
  out.flush();

  // The moduli themselves decide, not their MD5 sums. Signature, validity dates and extensions
  // play no part in this check.
  if (BN_cmp(keyN->get(), certN->get()) != 0)
    return Error::New("private key and cert modulu doesn't match");
  return {};
}

}  // namespace tavri::cmd
