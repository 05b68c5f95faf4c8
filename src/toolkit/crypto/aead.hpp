#pragma once
// AES-256-GCM sealing with a 12-byte random nonce and a 16-byte tag. The
// sealed form is nonce ‖ ciphertext ‖ tag, the layout both device tokens and
// stored secrets use.
#include <string>
#include <string_view>

#include "toolkit/error.hpp"

namespace tavri::toolkit::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// `n` bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);

// `key` must be exactly 32 bytes.
Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext);

// Fails with "decrypt failed" when `sealed` is shorter than a nonce, and with
// "message authentication failed" when the key or the bytes are wrong.
Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed);

}  // namespace tavri::toolkit::crypto
