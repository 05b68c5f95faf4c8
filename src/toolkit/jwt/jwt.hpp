#pragma once
// JSON Web Tokens (RFC 7519) in compact form, signed and verified with RS256
// (RSASSA-PKCS1-v1_5 with SHA-256) and nothing else. The header members and
// the claim order are fixed: peers see the exact bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/clock.hpp"
#include "toolkit/crypto/openssl.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit::jwt {

inline constexpr std::string_view kAlgRS256 = "RS256";
// Tokens arrive in request headers; anything longer is refused unparsed.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;
// A key file is read up to this size.
inline constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

inline const Error ErrInvalidToken = Error::Sentinel("invalid token");
inline const Error ErrTokenMalformed = Error::Sentinel("token is malformed");
inline const Error ErrTokenUnverifiable = Error::Sentinel("token is unverifiable");
inline const Error ErrSignatureInvalid = Error::Sentinel("signature is invalid");
inline const Error ErrTokenExpired = Error::Sentinel("token is expired");
inline const Error ErrTokenNotValidYet = Error::Sentinel("token is not valid yet");
inline const Error ErrKeyIDMissing = Error::Sentinel("privateKey id missing from token header");
inline const Error ErrKeyIDNotString = Error::Sentinel("privateKey id must be type string");
inline const Error ErrKeyMismatch =
    Error::Sentinel("given privateKey doesn't match in-memory privateKey id");
inline const Error ErrMultipleLookups =
    Error::Sentinel("cannot define multiple privateKey lookups");
inline const Error ErrNoLookup = Error::Sentinel("must define private key lookup or use default");

// The payload: a free-form map and the registered claims. Empty members are
// left out of the token (`Custom` is written as null instead).
struct Claims {
  nlohmann::json custom;  // an object, or null
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<std::int64_t> exp;  // Unix seconds
  std::optional<std::int64_t> nbf;
  std::optional<std::int64_t> iat;
  std::string jti;

  bool operator==(const Claims&) const = default;
};

// The payload JSON exactly as it is signed.
std::string EncodeClaims(const Claims& claims);

// The key id of a key file: the name-based (SHA-1) UUID of the path text in
// the DNS namespace, in canonical lower-case form.
std::string KeyIDForPath(std::string_view path);

// Where the signer finds keys by key id.
class KeyLookup {
 public:
  virtual ~KeyLookup() = default;
  virtual Result<EVP_PKEY*> PrivateKey(std::string_view key_id) const = 0;
  virtual Result<EVP_PKEY*> PublicKey(std::string_view key_id) const = 0;
};

// One RSA key under one key id.
class SimpleKeystore final : public KeyLookup {
 public:
  // `key` must be an RSA key pair; its id is KeyIDForPath(path).
  static Result<std::shared_ptr<const SimpleKeystore>> New(std::string_view path,
                                                           crypto::PKeyPtr key);
  // Reads a PEM private key (PKCS #1 or #8) from the open file `fd`, at most
  // kMaxKeyFileBytes of it. The caller keeps and closes `fd`.
  static Result<std::shared_ptr<const SimpleKeystore>> Read(int fd, std::string_view path);

  const std::string& KeyID() const { return key_id_; }
  Result<EVP_PKEY*> PrivateKey(std::string_view key_id) const override;
  Result<EVP_PKEY*> PublicKey(std::string_view key_id) const override;

 private:
  SimpleKeystore(std::string key_id, crypto::PKeyPtr private_key, crypto::PKeyPtr public_key)
      : key_id_(std::move(key_id)),
        private_key_(std::move(private_key)),
        public_key_(std::move(public_key)) {}

  std::string key_id_;
  crypto::PKeyPtr private_key_;
  crypto::PKeyPtr public_key_;  // the public half only, for verification
};

// Settings of an Auth; exactly one key lookup must be given.
class Options {
 public:
  // Filled into claims that name no issuer.
  Options& WithIssuer(std::string issuer);
  // A key store whose key ids are derived from key file paths: GenerateToken
  // then takes the path and derives the id itself.
  Options& WithDefaultKeystore(std::shared_ptr<const SimpleKeystore> keystore);
  Options& WithKeyLookup(std::shared_ptr<const KeyLookup> lookup);
  // What "now" is for exp and nbf; the system clock when not given. The clock
  // must outlive the Auth.
  Options& WithClock(const Clock& clock);

 private:
  friend class Auth;
  std::string issuer_;
  std::shared_ptr<const KeyLookup> lookup_;
  bool default_keystore_ = false;
  int lookups_ = 0;
  const Clock* clock_ = nullptr;
};

// Signer and verifier. Immutable once made; safe to use from any number of
// threads at once.
class Auth {
 public:
  static Result<Auth> New(Options options);

  // Signs `claims` under `key_id` (a key file path for the default key store).
  Result<std::string> GenerateToken(std::string_view key_id, Claims claims) const;
  // Verifies signature, algorithm, key id, exp and nbf (no leeway) and
  // returns the claims.
  Result<Claims> ValidateToken(std::string_view token) const;

  const std::string& Issuer() const { return issuer_; }

 private:
  Auth(std::string issuer, std::shared_ptr<const KeyLookup> lookup, bool default_keystore,
       const Clock* clock)
      : issuer_(std::move(issuer)),
        lookup_(std::move(lookup)),
        default_keystore_(default_keystore),
        clock_(clock) {}

  std::string issuer_;
  std::shared_ptr<const KeyLookup> lookup_;
  bool default_keystore_;
  const Clock* clock_;
};

}  // namespace tavri::toolkit::jwt
