/*
 * Turns device passwords into the marked, encrypted text kept in the database, and back again. A
 * sealer comes from Load, which reads a hexadecimal key file and passes the bytes to FromKey; it
 * holds the key from then on and is handed out as const. Seal reports failure as an error, while
 * Open answers nullopt so that its caller can carry on with the factory login.
 */
#include "business/device/password.hpp"

#include <fstream>
#include <sstream>

#include "toolkit/base64.hpp"
#include "toolkit/crypto/aead.hpp"

namespace tavri::business::device {

namespace {

// Gives 0 to 15, or -1 for other characters, which Load tests for: 'b' gives 'b' - 'a' + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A marked value that is really a sealed one: base64 of at least a nonce and
// a tag. Anything else that merely starts with the marker is a clear password.
bool wellFormedSealed(std::string_view value) {
  // The marker test comes first because substr throws when the value is shorter than the marker.
  if (!PasswordSealer::IsSealed(value)) return false;
  auto raw = toolkit::Base64Decode(value.substr(kSealedPasswordPrefix.size()));
  return raw && raw->size() >= toolkit::crypto::kGcmNonceSize + toolkit::crypto::kGcmTagSize;
}

}  // namespace

Result<std::shared_ptr<const PasswordSealer>> PasswordSealer::Load(
    const std::string& key_file, std::shared_ptr<toolkit::Logger> log) {
  if (key_file.empty()) return Error::New("password key file: no path configured");
  std::ifstream in(key_file, std::ios::binary);
  if (!in) return Errorf("password key file {}: cannot open", key_file);
  // Anything longer than a key and a line break is not a key file.
  std::string text(80, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the buffer sets eof and fail in normal use, so only bad() counts as a read
  // error.
  if (in.bad()) return Errorf("password key file {}: read failed", key_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.size() != 2 * toolkit::crypto::kAesKeySize) {
    return Errorf("password key file {}: want 64 hexadecimal characters", key_file);
  }
  std::string key(toolkit::crypto::kAesKeySize, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("password key file {}: want 64 hexadecimal characters", key_file);
    }
    // The first digit fills the upper four bits: "4f" gives 4 << 4 | 15 = 79.
    key[i] = static_cast<char>(hi << 4 | lo);
  }
  return FromKey(key, std::move(log));
}

Result<std::shared_ptr<const PasswordSealer>> PasswordSealer::FromKey(
    std::string_view key, std::shared_ptr<toolkit::Logger> log) {
  if (key.size() != toolkit::crypto::kAesKeySize) {
    return Error::New("password key: want 32 bytes");
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const PasswordSealer>(new PasswordSealer(std::string(key), std::move(log)));
}

Result<std::string> PasswordSealer::Seal(std::string_view value) const {
  // Sealed text has to leave before the length check, which is meant for clear passwords: a
  // 128-byte one is longer than the limit once sealed.
  if (value.empty() || wellFormedSealed(value)) return std::string(value);
  if (value.size() > kMaxPasswordSize) {
    return Errorf("sealing password: {} (at most {} bytes)", ErrPasswordTooLong, kMaxPasswordSize);
  }
  auto sealed = toolkit::crypto::SealAesGcm(key_, value);
  if (!sealed) return Errorf("sealing password: {}", sealed.Err());
  return std::string(kSealedPasswordPrefix) + toolkit::Base64Encode(*sealed);
}

std::optional<std::string> PasswordSealer::Open(std::string_view stored) const {
  if (stored.empty()) return std::nullopt;
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = toolkit::Base64Decode(stored.substr(kSealedPasswordPrefix.size()));
  if (!raw) {
    if (log_) log_->Warn("stored device password is not valid sealed text; using the factory login");
    return std::nullopt;
  }
  auto clear = toolkit::crypto::OpenAesGcm(key_, *raw);
  // Fails when the key differs or the stored bytes were altered, since GCM checks a tag over them.
  if (!clear) {
    if (log_) {
      log_->Warn("stored device password does not open with this console's key ({}); using the factory login",
                 clear.Err());
    }
    return std::nullopt;
  }
  return std::move(clear).Value();
}

}  // namespace tavri::business::device
