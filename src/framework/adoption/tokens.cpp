/*
 * Seals text into base64 tokens and files issued tokens in a mutex-guarded map under their own
 * first characters. Insert drops expired entries and writes under the exclusive lock; Retrieve
 * reads under a shared lock, so it skips expired entries but leaves them in place. Both pass the
 * MAC through NormalMac, so its separators and letter case do not affect the match.
 */
#include "framework/adoption/tokens.hpp"

#include <cctype>
#include <mutex>

#include "toolkit/base64.hpp"
#include "toolkit/crypto/aead.hpp"

namespace tavri::framework::adoption {

namespace crypto = toolkit::crypto;

Result<std::string> aesEncrypt(std::string_view text, std::string_view key) {
  if (key.size() < crypto::kAesKeySize) return Error::New("key must be >= 32 bytes");
  auto sealed = crypto::SealAesGcm(key.substr(0, crypto::kAesKeySize), text);
  if (!sealed) return sealed.Err();
  return toolkit::Base64Encode(*sealed);
}

Result<std::string> aesDecrypt(std::string_view token, std::string_view key) {
  auto sealed = toolkit::Base64Decode(token);
  if (!sealed) return Error::New("illegal base64 data");
  if (key.size() < crypto::kAesKeySize) return Error::New("key must be >= 32 bytes");
  return crypto::OpenAesGcm(key.substr(0, crypto::kAesKeySize), *sealed);
}

// Separators are skipped wherever they stand: "aa:bb:cc:dd:ee:ff" and "aabb.ccdd.eeff" both give
// "AABBCCDDEEFF".
std::string NormalMac(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (c == ':' || c == '-' || c == '.') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out.size() == 12 ? out : std::string();
}

std::string Tokens::Insert(const std::string& token, std::string_view mac) {
  std::string key = token.substr(0, kTokenKeySize);
  const auto now = options_.clock->Monotonic();
  std::unique_lock lock(mu_);
  // Expired keys go here rather than on timers: the map stays as small as
  // one lifetime's worth of adoptions.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; });
  entries_[key] = Entry{token, NormalMac(mac), now + options_.lifetime};
  return key;
}

Result<std::string> Tokens::Retrieve(std::string_view key, std::string_view mac) const {
  if (key.size() != kTokenKeySize) return ErrInvalidToken;
  const auto now = options_.clock->Monotonic();
  std::shared_lock lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now) return ErrTokenNotFound;
  const std::string want = NormalMac(mac);
  // An unreadable MAC is filed as the empty string. Testing for that first keeps a caller whose
  // own MAC is unreadable from matching such an entry.
  if (it->second.mac.empty() || want != it->second.mac) return ErrTokenDeviceMismatch;
  return it->second.token;
}

}  // namespace tavri::framework::adoption
