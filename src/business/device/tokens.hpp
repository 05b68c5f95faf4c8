#pragma once
// Device tokens: the short-lived signed token an adopting device presents
// when it connects back, and the check of that connection.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/jwt/jwt.hpp"

namespace tavri::business::device {

inline constexpr std::string_view kTokenIssuer = "tavri-play";
inline constexpr std::chrono::seconds kAdoptionTokenLifetime = std::chrono::minutes(3);

inline const Error ErrSubjectMismatch = Error::Sentinel("dev id and claims subject mismatch");
inline const Error ErrApplicationMismatch = Error::Sentinel("application and claims id's mismatch");
inline const Error ErrIssuerMismatch = Error::Sentinel("token issuer mismatch");
inline const Error ErrNoClientVerifier = Error::Sentinel("no client verifier");

// The transport check of a device connection (TLS, sub-protocol), done by
// the adoption manager before any token is looked at.
class ClientVerifier {
 public:
  virtual ~ClientVerifier() = default;
  virtual Error VerifyClient(const toolkit::http::Request& req) const = 0;
};

// Lends the ClientVerifier shape to any object with that operation (the
// adoption manager), which must outlive the adapter.
template <class T>
class ClientVerifierOf final : public ClientVerifier {
 public:
  explicit ClientVerifierOf(const T& target) : target_(target) {}
  Error VerifyClient(const toolkit::http::Request& req) const override {
    return target_.VerifyClient(req);
  }

 private:
  const T& target_;
};

struct AuthOptions {
  // The application id every token names as its id (`jti`).
  std::string application_id;
  // The adoption manager's check. Without one, Verify refuses every
  // connection.
  std::shared_ptr<const ClientVerifier> verifier = nullptr;
  // Must outlive the Auth.
  const toolkit::Clock* clock = &toolkit::Clock::System();
  std::chrono::seconds token_lifetime = kAdoptionTokenLifetime;
};

// Signs and checks device tokens with the public server's TLS key.
// Immutable once made; safe to use from any number of threads at once.
class Auth {
 public:
  // The key file path the tokens are signed under.
  const std::string& KeyID() const { return key_id_; }

  Result<std::string> GenerateToken(std::string_view key_id,
                                    const toolkit::jwt::Claims& claims) const;
  Result<toolkit::jwt::Claims> ValidateToken(std::string_view token) const;

  // The claims of an adoption token for `device_id`, issued now.
  toolkit::jwt::Claims AdoptionClaims(std::string_view device_id) const;
  // GenerateToken(KeyID(), AdoptionClaims(device_id)).
  Result<std::string> AdoptionToken(std::string_view device_id) const;

  // Whether `req` is the call-back of the adoption of `device_id`: transport
  // first, then the token in "x-token", its subject, id and issuer.
  Error Verify(const toolkit::http::Request& req, std::string_view device_id) const;

 private:
  friend Result<Auth> InitAuth(const std::string& path, AuthOptions options);
  Auth(toolkit::jwt::Auth jwt, std::string key_id, AuthOptions options)
      : jwt_(std::move(jwt)), key_id_(std::move(key_id)), options_(std::move(options)) {}

  toolkit::jwt::Auth jwt_;
  std::string key_id_;
  AuthOptions options_;
};

// Loads the RSA private key at `path` and makes the token service.
Result<Auth> InitAuth(const std::string& path, AuthOptions options);

}  // namespace tavri::business::device
