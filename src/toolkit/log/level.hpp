#pragma once
#include <optional>
#include <string_view>

namespace tavri::toolkit {

// From least to most verbose; a logger at level L writes entries at L and below.
enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// Level names of the configuration, in any case ("warning" is accepted as an
// alias of "warn").
std::optional<Level> ParseLevel(std::string_view name);
// The name written in log lines ("warning" for Warn).
std::string_view LevelName(Level level);

}  // namespace tavri::toolkit
