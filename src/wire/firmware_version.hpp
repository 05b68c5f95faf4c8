#pragma once
// Firmware versions as devices report them ("v4.1.13", "4.1.13-0", text
// around the number) normalised to "major.minor.patch".
#include <string>
#include <string_view>

#include "toolkit/error.hpp"

namespace tavri::wire::fwparser {

inline const Error ErrInvalidFW = Error::Sentinel("non-parseable fw string");

// The first "v?N.N.N(-0)?" in `version`, without the "v" and the "-0";
// ErrInvalidFW followed by the input when there is none.
Result<std::string> Parse(std::string_view version);

}  // namespace tavri::wire::fwparser
