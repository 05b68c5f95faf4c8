#pragma once
// Base64 in the two RFC 4648 alphabets: standard with "=" fill, and URL-safe
// without fill (the JSON Web Token form).
#include <optional>
#include <string>
#include <string_view>

namespace tavri::toolkit {

std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);

// Strict decoders: any character outside the alphabet, wrong fill or a
// dangling bit group gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tavri::toolkit
