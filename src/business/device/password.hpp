#pragma once
// The devices' SSH passwords are kept sealed in the "devices" table. The key
// is a file named by configuration, so a backup restores on another console
// that holds the same key file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::device {

// Sealed values start with this marker; only unmarked values are clear text
// written by an older install.
inline constexpr std::string_view kSealedPasswordPrefix = "enc:v1:";
// The longest clear password accepted: its sealed text must fit the column
// (varchar(255)).
inline constexpr std::size_t kMaxPasswordSize = 128;

inline const Error ErrPasswordTooLong = Error::Sentinel("password too long");
inline const Error ErrNoPasswordKey = Error::Sentinel("no password key configured");

class PasswordSealer {
 public:
  // Reads the key file: 64 hexadecimal characters (a 256-bit key), optionally
  // followed by a line break. `log` receives the "does not open" warnings.
  static Result<std::shared_ptr<const PasswordSealer>> Load(const std::string& key_file,
                                                            std::shared_ptr<toolkit::Logger> log);
  // The same from the 32 key bytes themselves.
  static Result<std::shared_ptr<const PasswordSealer>> FromKey(std::string_view key,
                                                               std::shared_ptr<toolkit::Logger> log);

  static bool IsSealed(std::string_view stored) {
    return stored.substr(0, kSealedPasswordPrefix.size()) == kSealedPasswordPrefix;
  }

  // The text to store: empty stays empty, sealed values pass unchanged (a
  // record read back and saved again, or restored from a backup), clear text
  // is sealed. A clear password that merely starts with the marker is sealed
  // too, unless it is also valid base64 of a nonce and a tag.
  Result<std::string> Seal(std::string_view value) const;

  // The clear password of a stored value: sealed values are opened, unmarked
  // ones are legacy clear text. A sealed value that does not open (another
  // console's key) is logged without its value and gives nullopt, so the
  // caller falls back to the factory login. Empty gives nullopt too.
  std::optional<std::string> Open(std::string_view stored) const;

 private:
  PasswordSealer(std::string key, std::shared_ptr<toolkit::Logger> log)
      : key_(std::move(key)), log_(std::move(log)) {}

  std::string key_;
  std::shared_ptr<toolkit::Logger> log_;
};

}  // namespace tavri::business::device
