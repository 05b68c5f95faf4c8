#pragma once
// The short-lived tokens a wirelessly linked device presents when it connects
// back: the application id sealed with AES-256-GCM, filed under a 32-character
// key that travels to the device. A key is bound to the device it was issued
// for, so a key seen on one device's link cannot adopt another.
#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"

namespace tavri::framework::adoption {

inline const Error ErrInvalidToken = Error::Sentinel("token format is invalid");
inline const Error ErrTokenNotFound = Error::Sentinel("token not found in cache");
inline const Error ErrTokenDeviceMismatch = Error::Sentinel("token was issued for another device");

inline constexpr std::size_t kTokenKeySize = 32;

// Seals `text` under the first 32 bytes of `key`: standard base64 (with fill)
// of nonce ‖ ciphertext ‖ tag. "key must be >= 32 bytes" for a shorter key.
Result<std::string> aesEncrypt(std::string_view text, std::string_view key);
// The reverse; an authentication failure (wrong key, altered token) is an error.
Result<std::string> aesDecrypt(std::string_view token, std::string_view key);

// A MAC as 12 upper-case hex digits without separators; "" when `mac` is none.
std::string NormalMac(std::string_view mac);

struct TokensOptions {
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(60);
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Tokens {
 public:
  explicit Tokens(TokensOptions options = {}) : options_(options) {}

  // Files `token` for the device `mac` and returns its key (its first 32
  // characters). The entry lives for the configured lifetime.
  std::string Insert(const std::string& token, std::string_view mac);
  // The full token of `key` when it was issued for `mac` and has not expired.
  // A key may be used any number of times within its lifetime.
  Result<std::string> Retrieve(std::string_view key, std::string_view mac) const;

 private:
  struct Entry {
    std::string token;
    std::string mac;
    toolkit::Clock::MonoTime expires;
  };

  TokensOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tavri::framework::adoption
