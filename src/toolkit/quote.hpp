#pragma once
#include <string>
#include <string_view>

namespace tavri {

// Quotes text the way the "%q" placeholder of our messages does: double
// quotes, with \" \\ \n \r \t escaped and other control or invalid bytes as \xNN.
std::string Quote(std::string_view text);

}  // namespace tavri
