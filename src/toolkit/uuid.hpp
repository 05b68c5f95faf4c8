#pragma once
#include <string>

namespace tavri::toolkit {

// A random (version 4) UUID in canonical lower-case text.
std::string NewUUID();

}  // namespace tavri::toolkit
