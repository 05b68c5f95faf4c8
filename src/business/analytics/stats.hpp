#pragma once
// Usage statistics records: how long a device spent in each audio state, per
// device and summed over all devices. Durations are nanoseconds; level maps
// are keyed by the integer level (written in decimal in JSON). The API forms
// show whole seconds.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "business/device/device.hpp"
#include "toolkit/error.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::analytics {

using Json = wire::Json;
using Nanos = std::int64_t;
// Unset (the epoch) is stored as the year-1 zero time, as the device record does.
using Time = device::Time;
// A missing map is shown as null, an empty one as {}.
using LevelMap = std::optional<std::map<std::int64_t, Nanos>>;

inline constexpr const char kLineIn[] = "lineIn";
inline constexpr const char kSpeakers[] = "speakers";
inline constexpr const char kStreaming[] = "streaming";
inline constexpr const char kAirplay[] = "airplay";
inline constexpr const char kSpotify[] = "spotify";

// --- one device (table device_analytics) ---------------------------------------

struct Streaming {
  std::string Current;  // the service at the last fold
  Nanos Airplay = 0, Spotify = 0;
  bool operator==(const Streaming&) const = default;
};

struct Source {
  std::string Current;
  analytics::Streaming Streaming;
  Nanos Speakers = 0, LineIn = 0;
  Time LastUpdated{};
  bool operator==(const Source&) const = default;
};

struct Surround {
  std::string Current;
  Nanos Surround = 0, Stereo = 0, Mono = 0;
  Time LastUpdated{};
  bool operator==(const analytics::Surround&) const = default;
};

struct Volume {
  std::int64_t Current = 0;
  LevelMap VolumeLevel;
  Time LastUpdated{};
  bool operator==(const Volume&) const = default;
};

// One equaliser band; its map is "bass_level", "treble_level" or "balance_level".
struct Band {
  std::int64_t Current = 0;
  LevelMap Level;
  Time LastUpdated{};
  bool operator==(const Band&) const = default;
};

struct EQ {
  Band Bass, Treble, Balance;
  bool operator==(const EQ&) const = default;
};

struct DeviceAnalytics {
  std::string DeviceID;
  analytics::Source Source;
  analytics::Surround Surround;
  analytics::Volume Volume;
  analytics::EQ EQ;
  bool operator==(const DeviceAnalytics&) const = default;
};

// --- all devices (table analytics, one row) ------------------------------------

struct AggregateSource {
  Nanos Airplay = 0, Spotify = 0;  // JSON: streaming.airplay, streaming.spotify
  Nanos Speakers = 0, LineIn = 0;
  bool operator==(const AggregateSource&) const = default;
};

struct AggregateSurround {
  Nanos Surround = 0, Stereo = 0, Mono = 0;
  bool operator==(const AggregateSurround&) const = default;
};

struct AggregateEQ {
  LevelMap Bass, Treble, Balance;
  bool operator==(const AggregateEQ&) const = default;
};

struct Aggregate {
  std::string ID;
  AggregateSource Source;
  AggregateSurround Surround;
  LevelMap VolumeLevel;  // JSON: volume.volume_level
  AggregateEQ EQ;
  bool operator==(const Aggregate&) const = default;
};

// --- column texts ----------------------------------------------------------------

// The JSON of each column as stored.
Json ToJson(const Source& v);
Json ToJson(const Surround& v);
Json ToJson(const Volume& v);
Json ToJson(const EQ& v);
Json ToJson(const AggregateSource& v);
Json ToJson(const AggregateSurround& v);
Json AggregateVolumeJson(const LevelMap& v);
Json ToJson(const AggregateEQ& v);

// Reading a column back. Members are matched without regard to case, unknown
// ones are ignored, JSON null leaves the zero value; a member of the wrong
// type fails. `column` names the column in the error texts.
Result<Source> SourceFromJson(const Json& j);
Result<Surround> SurroundFromJson(const Json& j);
Result<Volume> VolumeFromJson(const Json& j);
Result<EQ> EQFromJson(const Json& j);
Result<AggregateSource> AggregateSourceFromJson(const Json& j);
Result<AggregateSurround> AggregateSurroundFromJson(const Json& j);
Result<LevelMap> AggregateVolumeFromJson(const Json& j);
Result<AggregateEQ> AggregateEQFromJson(const Json& j);

// The stored text of a JSON column: refused when NULL ("<column> is nil"),
// when the column is not of a text or byte type ("unmarshalling <column>,
// value is not type []byte"), and when it does not parse ("unmarshalling
// <column>: ...").
Result<Json> ColumnJson(std::string_view column, const char* text, bool is_null, bool is_bytes);

// --- API forms -------------------------------------------------------------------

// AggregateUseAPI: whole seconds, truncated; a missing map is null.
Json AggregateUseAPI(const Aggregate& a);
// DevUseAPI: "device_id" first, then the members of AggregateUseAPI.
Json DevUseAPI(const DeviceAnalytics& d);

// --- folding ----------------------------------------------------------------------

// Folds the time since each part's last fold into `dev` and `agg`, crediting
// the state current at that fold, then records the device's present state
// from `d` (source, service, volume; surround empty, equaliser levels 0).
void UpdateStats(DeviceAnalytics& dev, Aggregate& agg, const device::Device& d, Time now);

}  // namespace tavri::business::analytics
