/*
 * Loads a signing key from disk into a token service, issues adoption tokens with it and checks
 * the tokens devices bring back. InitAuth reads the key and builds the Auth; AdoptionToken fills
 * the claims from its options and signs them. Verify compares the same subject, id and issuer that
 * AdoptionClaims wrote, so a change to one of these claims must be made in both.
 */
#include "business/device/tokens.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tavri::business::device {
namespace {

// Closes the key file on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor and close it a second time.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<Auth> InitAuth(const std::string& path, AuthOptions options) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    return Errorf("loading key: open {}: {}", path, std::generic_category().message(errno));
  }
  auto keystore = toolkit::jwt::SimpleKeystore::Read(file.Get(), path);
  if (!keystore) return keystore.Err();

  // Settled before the signer is built, so that signing and AdoptionClaims share one clock even
  // when the caller passed null.
  if (!options.clock) options.clock = &toolkit::Clock::System();
  auto jwt = toolkit::jwt::Auth::New(toolkit::jwt::Options()
                                         .WithIssuer(std::string(kTokenIssuer))
                                         .WithDefaultKeystore(std::move(*keystore))
                                         .WithClock(*options.clock));
  if (!jwt) return Errorf("creating jwt auth: {}", jwt.Err());
  // The path given to the keystore is also the key id that AdoptionToken signs under.
  return Auth(std::move(*jwt), path, std::move(options));
}

Result<std::string> Auth::GenerateToken(std::string_view key_id,
                                        const toolkit::jwt::Claims& claims) const {
  return jwt_.GenerateToken(key_id, claims);
}

Result<toolkit::jwt::Claims> Auth::ValidateToken(std::string_view token) const {
  return jwt_.ValidateToken(token);
}

toolkit::jwt::Claims Auth::AdoptionClaims(std::string_view device_id) const {
  // Whole seconds, rounded down: at 1000.9 s with the default three minutes, iat is 1000 and exp
  // 1180.
  const auto now = std::chrono::floor<std::chrono::seconds>(options_.clock->Now());
  const std::int64_t now_s = now.time_since_epoch().count();
  toolkit::jwt::Claims claims;
  claims.iss = kTokenIssuer;
  claims.sub = device_id;
  claims.exp = now_s + options_.token_lifetime.count();
  claims.iat = now_s;
  // The same for every token of this Auth; it names the application, not the single token.
  claims.jti = options_.application_id;
  return claims;
}

Result<std::string> Auth::AdoptionToken(std::string_view device_id) const {
  return GenerateToken(key_id_, AdoptionClaims(device_id));
}

Error Auth::Verify(const toolkit::http::Request& req, std::string_view device_id) const {
  // Without the transport check a connection could skip TLS, so none passes.
  if (!options_.verifier) return ErrNoClientVerifier;
  if (Error err = options_.verifier->VerifyClient(req)) return err;

  // The claims are compared only once the token itself has validated.
  auto claims = ValidateToken(req.Header("x-token"));
  if (!claims) return claims.Err();
  // Empty expectations never match: a token without subject or id must not
  // pass for a caller that lacks one.
  if (device_id.empty() || claims->sub != device_id) return ErrSubjectMismatch;
  if (options_.application_id.empty() || claims->jti != options_.application_id) {
    return ErrApplicationMismatch;
  }
  if (claims->iss != kTokenIssuer) return ErrIssuerMismatch;
  return {};
}

}  // namespace tavri::business::device
