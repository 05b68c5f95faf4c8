/*
 * Issues an MQTT certificate bundle under ssl/ in a given directory: a broker pair, a second pair
 * with the MAC as its common name, and a copy of the parent certificate. GenCerts loads and checks
 * the parent pair first, so a bad parent fails before anything is created, then signs both new
 * pairs with it. The first error ends the run, and files written up to then stay in place.
 */
#include "framework/adoption/certs.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "toolkit/crypto/issue.hpp"
#include "toolkit/crypto/pem.hpp"

namespace tavri::framework::adoption {
namespace {

namespace crypto = toolkit::crypto;
namespace fs = std::filesystem;

// With a creation mask of 022, for example, certificates end up as 0644.
constexpr mode_t kCertMode = 0666;  // before the process's creation mask
constexpr mode_t kKeyMode = 0600;
constexpr int kValidityYears = 10;

std::string errnoText(int err) {
  return std::strerror(err);
}

// An empty file comes back as an empty string, not an error; loadParent then rejects it for
// holding no PEM block.
Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, errnoText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, errnoText(errno));
  return buf.str();
}

// Truncates the target in place, so a failed write leaves a partial file behind.
Error writeFile(const fs::path& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open {}: {}", path.string(), errnoText(errno));
  // A key file that already existed keeps no looser mode than a new one.
  if (mode == kKeyMode && ::fchmod(fd, kKeyMode) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Errorf("chmod {}: {}", path.string(), errnoText(err));
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Errorf("write {}: {}", path.string(), errnoText(err));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", path.string(), errnoText(errno));
  return {};
}

// Owns both halves; when it comes from loadParent, the key is known to match the certificate.
struct ParentPair {
  crypto::X509Ptr cert;
  crypto::PKeyPtr key;
};

Result<ParentPair> loadParent(const std::string& cert_path, const std::string& key_path) {
  std::error_code ec;
  if (!fs::exists(cert_path, ec)) return Error::New("parent cert not found");
  if (!fs::exists(key_path, ec)) return Error::New("parent key not found");
  auto cert_pem = readAll(cert_path);
  if (!cert_pem) return cert_pem.Err();
  auto key_pem = readAll(key_path);
  if (!key_pem) return key_pem.Err();

  // Only the first PEM block counts: further certificates in the file are not used for signing,
  // though copyParentCert still copies them.
  const auto cert_block = crypto::FirstPemBlock(*cert_pem);
  if (cert_block.type.empty()) return Error::New("parent cert holds no PEM block");
  auto cert = crypto::ParseCert(cert_block.der);
  if (!cert) return cert.Err();
  const auto key_block = crypto::FirstPemBlock(*key_pem);
  if (key_block.type.empty()) return Error::New("parent key holds no PEM block");
  auto key = crypto::ParsePkcs1Key(key_block.der);
  if (!key) return key.Err();
  // Certificates signed by a key that is not the parent's would never verify
  // on the device; refuse them here rather than after adoption.
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    // The failed check leaves entries in OpenSSL's error queue of this thread, where a later call
    // could take them for its own.
    ERR_clear_error();
    return Error::New("parent key does not belong to parent cert");
  }
  return ParentPair{std::move(*cert), std::move(*key)};
}

// `now` plus whole calendar years in local time; 29 February moves to 1 March.
Result<std::time_t> addYears(std::time_t now, int years) {
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return Error::New("reading the local time failed");
  tm.tm_year += years;
  // Lets mktime work out daylight saving for the target date instead of reusing today's flag.
  tm.tm_isdst = -1;
  // -1 is also a valid time, one second before the epoch, so only errno tells failure apart. 29
  // February 2028 plus 10 years is normalised to 1 March 2038.
  errno = 0;
  const std::time_t end = std::mktime(&tm);
  if (end == static_cast<std::time_t>(-1) && errno != 0) return Error::New("validity out of range");
  return end;
}

// Makes a fresh RSA key on each call. Both PEM texts are ready before the first write, so an
// encoding failure leaves no file; a failed key write leaves the certificate without its key.
Error issuePair(const ParentPair& parent, std::string_view common_name, std::time_t now,
                const fs::path& cert_path, const fs::path& key_path) {
  auto key = crypto::GenerateRsaKey(crypto::kRsaKeyBits);
  if (!key) return key.Err();
  auto subject = common_name.empty() ? crypto::MakeName({})
                                     : crypto::MakeName({{NID_commonName, common_name}});
  if (!subject) return subject.Err();
  // Devices tell bundles apart by issue time; the serial is the Unix time.
  auto serial = crypto::Serial(static_cast<long>(now));
  if (!serial) return serial.Err();
  // The issuer must equal the parent's subject, or path building would not link the two.
  auto cert = crypto::NewCert(serial->get(), X509_get_subject_name(parent.cert.get()),
                              subject->get(), key->get(), 0);
  if (!cert) return cert.Err();
  auto end = addYears(now, kValidityYears);
  if (!end) return end.Err();
  if (!ASN1_TIME_set(X509_getm_notBefore(cert->get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert->get()), *end)) {
    return crypto::SslError("validity period cannot be encoded");
  }
  // The link to the parent's key id (when it has one) helps path building;
  // no usage or name extensions are set.
  if (Error err = crypto::AddAuthorityKeyId(cert->get(), parent.cert.get())) return err;
  // Signing comes last because the signature covers all fields set above.
  if (Error err = crypto::SignCert(cert->get(), parent.key.get())) return err;

  auto cert_pem = crypto::CertPem(cert->get());
  if (!cert_pem) return cert_pem.Err();
  auto key_pem = crypto::KeyPemPkcs1(key->get());
  if (!key_pem) return key_pem.Err();
  if (Error err = writeFile(cert_path, *cert_pem, kCertMode)) return err;
  return writeFile(key_path, *key_pem, kKeyMode);
}

// A byte-for-byte copy of `from` with its permission bits.
Error copyParentCert(const std::string& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("open {}: {}", from, errnoText(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return Errorf("stat {}: {}", from, errnoText(err));
  }
  // st_mode also holds the file type; the mask keeps the permission bits, so 0100644 becomes 0644.
  // The creation mask still applies, and a file that already exists keeps its mode.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return Errorf("creating mqtt_ca.crt copy: {}",
                  Errorf("open {}: {}", to.string(), errnoText(err)));
  }
  // Holds the first failure, so that both descriptors are closed before returning.
  Error failure;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Errorf("read {}: {}", from, errnoText(errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const ssize_t w = ::write(out, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = Errorf("write {}: {}", to.string(), errnoText(errno));
        break;
      }
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (failure) break;
  }
  ::close(in);
  // close runs even after a failure, but its own error is reported only if nothing failed earlier.
  if (::close(out) != 0 && !failure)
    failure = Errorf("close {}: {}", to.string(), errnoText(errno));
  if (failure) return Errorf("copying to mqtt_ca.crt: {}", failure);
  return {};
}

}  // namespace

Error GenCerts(const std::string& parent_cert, const std::string& parent_key,
               const std::string& mac, const fs::path& dir) {
  auto parent = loadParent(parent_cert, parent_key);
  if (!parent) return Errorf("parent keypair: {}", parent.Err());

  const fs::path certs = dir / "ssl" / "certs";
  const fs::path keys = dir / "ssl" / "private";
  std::error_code ec;
  // Directories that already exist are no error, so the same dir can be filled again.
  fs::create_directories(certs, ec);
  if (ec) return Errorf("creating certs dir in temp dir: {}", Error::New(ec.message()));
  fs::create_directories(keys, ec);
  if (ec) return Errorf("creating key dir in temp dir: {}", Error::New(ec.message()));

  // One clock reading serves both pairs, giving them the same serial and validity period.
  const std::time_t now = std::time(nullptr);
  if (Error err = issuePair(*parent, "", now, certs / "mqtt_brk.crt", keys / "mqtt_brk.key")) {
    return Errorf("creating broker keypair: {}", err);
  }
  if (Error err = issuePair(*parent, mac, now, certs / "mqtt_ext.crt", keys / "mqtt_ext.key")) {
    return Errorf("creating ext keypai: {}", err);
  }
  return copyParentCert(parent_cert, certs / "mqtt_ca.crt");
}

}  // namespace tavri::framework::adoption
