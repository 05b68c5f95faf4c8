// Folding, column texts and API forms of the usage statistics.
#include "business/analytics/stats.hpp"

#include <gtest/gtest.h>

namespace tavri::business::analytics {
namespace {

using namespace std::chrono_literals;

// Pins how folding turns device states into usage totals. UpdateStats takes one device's
// statistics, the shared aggregate, the device as it is now and the time; the span since the
// previous fold is credited to the state recorded back then, in both places, and the new state is
// recorded for the next fold. Totals are kept in nanoseconds, while the API forms show whole
// seconds. The column tests cover the JSON the statistics are stored as, and what is accepted or
// refused when it is read back.
constexpr Nanos kSec = 1'000'000'000;

Time at(std::chrono::seconds s) {
  // sys_days counts in UTC, so at(90s) is 2026-05-01T00:01:30Z whatever the time zone of the
  // machine.
  return Time(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1)) + s;
}

// Only source, service and volume vary between the folds; the rest of the device keeps its
// defaults.
device::Device dev(std::string source, std::string service = "", std::int64_t volume = 0) {
  device::Device d;
  d.ID = "0b000000-0000-4000-8000-00000000000b";
  d.Info.Source = std::move(source);
  d.Info.Service = std::move(service);
  d.Info.Volume = volume;
  return d;
}

TEST(UpdateStats, FirstFoldRecordsTheStateWithZeroTotals) {
  DeviceAnalytics s;
  s.DeviceID = "0b000000-0000-4000-8000-00000000000b";
  Aggregate a;
  // With no earlier fold there is no span to credit. Counting from the unset LastUpdated would add
  // some two thousand years to the totals.
  UpdateStats(s, a, dev("streaming", "spotify", 40), at(0s));
  EXPECT_EQ(s.Source.Current, "streaming");
  EXPECT_EQ(s.Source.Streaming.Current, "spotify");
  EXPECT_EQ(s.Source.LastUpdated, at(0s));
  EXPECT_EQ(s.Volume.Current, 40);
  EXPECT_EQ(s.Volume.LastUpdated, at(0s));
  EXPECT_EQ(s.EQ.Bass.LastUpdated, at(0s));
  // Level maps without an entry come out as null, not as {}, while the source and surround totals
  // come out as 0.
  const Json api = DevUseAPI(s);
  EXPECT_EQ(
      api.dump(),
      R"({"device_id":"0b000000-0000-4000-8000-00000000000b","source":{"streaming":{"airplay":0,"spotify":0},)"
      R"("speakers":0,"line_in":0},"surround":{"surround":0,"stereo":0,"mono":0},"volume_level":null,)"
      R"("eq":{"bass_level":null,"treble_level":null,"balance_level":null}})");
  EXPECT_EQ(a, Aggregate{});
}

// Two folds: the first at 0 s in state `before`, the second `after` seconds
// later in state `now`; what each total holds afterwards (device and aggregate alike).
struct FoldCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  const char* name;
  device::Device before, now;
  std::chrono::seconds after;
  // The cases fill these by position and all four have the same type, so swapped values would
  // still compile. Keep to this order.
  Nanos line_in, speakers, airplay, spotify;
  // Volume level to nanoseconds, keyed by the level of the earlier fold.
  std::map<std::int64_t, Nanos> volume;
};

class FoldTable : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldTable, CreditsTheStateOfTheEarlierFold) {
  const FoldCase& c = GetParam();
  DeviceAnalytics s;
  Aggregate a;
  // Device and aggregate both start empty and see the same two folds, which is why one set of
  // expected totals fits both.
  UpdateStats(s, a, c.before, at(0s));
  UpdateStats(s, a, c.now, at(c.after));
  EXPECT_EQ(s.Source.LineIn, c.line_in);
  EXPECT_EQ(s.Source.Speakers, c.speakers);
  EXPECT_EQ(s.Source.Streaming.Airplay, c.airplay);
  EXPECT_EQ(s.Source.Streaming.Spotify, c.spotify);
  EXPECT_EQ(a.Source.LineIn, c.line_in);
  EXPECT_EQ(a.Source.Speakers, c.speakers);
  EXPECT_EQ(a.Source.Airplay, c.airplay);
  EXPECT_EQ(a.Source.Spotify, c.spotify);
  // Whole maps are compared, so a stray entry fails too. SpeakersToStreaming goes from volume 1 to
  // 2 after 3 s and must hold {1: 3 s}, with nothing under 2.
  EXPECT_EQ(s.Volume.VolumeLevel, c.volume);
  EXPECT_EQ(a.VolumeLevel, c.volume);
  // The later state is recorded but has earned nothing yet; its time would come with a third fold.
  EXPECT_EQ(s.Source.Current, c.now.Info.Source);
  // Surround is folded with an empty setting: nothing is ever credited.
  EXPECT_EQ(a.Surround, AggregateSurround{});
  // The equaliser is folded at level 0.
  const std::map<std::int64_t, Nanos> eq{{0, c.after.count() * kSec}};
  EXPECT_EQ(s.EQ.Bass.Level, eq);
  EXPECT_EQ(a.EQ.Treble, eq);
  EXPECT_EQ(a.EQ.Balance, eq);
}

// In SpotifyToSpeakers, spotify gets the 42 s because it was playing at the first fold, and
// speakers stays at 0. The two unknown cases leave every source total at 0, yet their volume is
// still credited: the parts are folded independently.
INSTANTIATE_TEST_SUITE_P(Cases, FoldTable,
                         ::testing::Values(FoldCase{"LineIn90s",
                                                    dev("lineIn", "", 10),
                                                    dev("lineIn", "", 10),
                                                    90s,
                                                    90 * kSec,
                                                    0,
                                                    0,
                                                    0,
                                                    {{10, 90 * kSec}}},
                                           FoldCase{"SpotifyToSpeakers",
                                                    dev("streaming", "spotify", 5),
                                                    dev("speakers", "", 5),
                                                    42s,
                                                    0,
                                                    0,
                                                    0,
                                                    42 * kSec,
                                                    {{5, 42 * kSec}}},
                                           FoldCase{"AirplayToLineIn",
                                                    dev("streaming", "airplay", 0),
                                                    dev("lineIn"),
                                                    7s,
                                                    0,
                                                    0,
                                                    7 * kSec,
                                                    0,
                                                    {{0, 7 * kSec}}},
                                           FoldCase{"SpeakersToStreaming",
                                                    dev("speakers", "", 1),
                                                    dev("streaming", "spotify", 2),
                                                    3s,
                                                    0,
                                                    3 * kSec,
                                                    0,
                                                    0,
                                                    {{1, 3 * kSec}}},
                                           FoldCase{"Volume40For30s",
                                                    dev("speakers", "", 40),
                                                    dev("speakers", "", 40),
                                                    30s,
                                                    0,
                                                    30 * kSec,
                                                    0,
                                                    0,
                                                    {{40, 30 * kSec}}},
                                           // Unknown sources and services add nothing.
                                           FoldCase{"UnknownSource",
                                                    dev("bluetooth", "", 0),
                                                    dev("lineIn"),
                                                    5s,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    {{0, 5 * kSec}}},
                                           FoldCase{"UnknownService",
                                                    dev("streaming", "tidal", 0),
                                                    dev("lineIn"),
                                                    5s,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    {{0, 5 * kSec}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateStats, StreamingServiceSwitchCreditsTheOldService) {
  DeviceAnalytics s;
  Aggregate a;
  UpdateStats(s, a, dev("streaming", "airplay"), at(0s));
  UpdateStats(s, a, dev("streaming", "spotify"), at(10s));
  // Closes the spotify span: airplay ran from 0 to 10 s, spotify from 10 to 25 s, hence 15.
  // Speakers gets nothing, as no later fold follows.
  UpdateStats(s, a, dev("speakers"), at(25s));
  EXPECT_EQ(s.Source.Streaming.Airplay, 10 * kSec);
  EXPECT_EQ(s.Source.Streaming.Spotify, 15 * kSec);
  EXPECT_EQ(AggregateUseAPI(a)["source"].dump(),
            R"({"streaming":{"airplay":10,"spotify":15},"speakers":0,"line_in":0})");
}

TEST(UpdateStats, AggregateSumsDevicesAndSecondsAreTruncated) {
  DeviceAnalytics one, two;
  two.DeviceID = "other";
  Aggregate a;
  UpdateStats(one, a, dev("lineIn", "", 3), at(0s));
  // Each device is measured from its own last fold, so the second device's first fold credits
  // nothing although the aggregate has already seen one.
  UpdateStats(two, a, dev("lineIn", "", 3), at(0s));
  UpdateStats(one, a, dev("lineIn", "", 3), at(0s) + 1999ms);
  UpdateStats(two, a, dev("lineIn", "", 3), at(0s) + 2999ms);
  // Fractions are kept in the totals: 1999 ms and 2999 ms give 4998000000 ns.
  EXPECT_EQ(a.Source.LineIn, Nanos{1999 + 2999} * 1'000'000);
  const Json api = AggregateUseAPI(a);
  // The cut to whole seconds comes after the sum: 4.998 s gives 4, whereas cutting each device
  // first would give 1 + 2 = 3.
  EXPECT_EQ(api["source"]["line_in"], 4);
  EXPECT_EQ(api["volume_level"].dump(), R"({"3":4})");
  EXPECT_EQ(DevUseAPI(one)["source"]["line_in"], 1);
}

TEST(UpdateStats, ClockSetBackCreditsNothing) {
  DeviceAnalytics s;
  Aggregate a;
  UpdateStats(s, a, dev("lineIn"), at(100s));
  // The span would be minus 60 s. It must count as nothing, not be taken off the total.
  UpdateStats(s, a, dev("lineIn"), at(40s));
  EXPECT_EQ(s.Source.LineIn, 0);
}

TEST(Columns, RoundTripThroughTheirJson) {
  DeviceAnalytics s;
  Aggregate a;
  UpdateStats(s, a, dev("streaming", "spotify", 12), at(0s));
  // The half second makes sure that fractions survive both in the nanosecond totals and in the
  // time text.
  UpdateStats(s, a, dev("lineIn", "", 20), at(0s) + 61500ms);
  EXPECT_EQ(SourceFromJson(ToJson(s.Source)).Value(), s.Source);
  EXPECT_EQ(SurroundFromJson(ToJson(s.Surround)).Value(), s.Surround);
  EXPECT_EQ(VolumeFromJson(ToJson(s.Volume)).Value(), s.Volume);
  EXPECT_EQ(EQFromJson(ToJson(s.EQ)).Value(), s.EQ);
  EXPECT_EQ(AggregateSourceFromJson(ToJson(a.Source)).Value(), a.Source);
  // The aggregate's volume column is a bare level map, so it has a writer of its own in place of
  // ToJson.
  EXPECT_EQ(AggregateVolumeFromJson(AggregateVolumeJson(a.VolumeLevel)).Value(), a.VolumeLevel);
  EXPECT_EQ(AggregateEQFromJson(ToJson(a.EQ)).Value(), a.EQ);
  // The 61.5 s stand under 12, the earlier volume, while `current` is already 20. Levels become
  // strings because JSON object keys have to be.
  EXPECT_EQ(
      ToJson(s.Volume).dump(),
      R"({"current":20,"volume_level":{"12":61500000000},"last_updated":"2026-05-01T00:01:01.5Z"})");
}

TEST(Columns, EmptyObjectsAndNullReadAsZero) {
  for (const char* text :
       {"{}", "null", R"({"volume_level":null,"LAST_UPDATED":"0001-01-01T00:00:00Z"})"}) {
    // The third text also spells a key in capitals: key names are matched regardless of case, as
    // with "Current" below.
    auto v = VolumeFromJson(Json::parse(text));
    ASSERT_TRUE(v) << text << ": " << v.Err().Text();
    EXPECT_EQ(*v, Volume{}) << text;
  }
  auto s = SourceFromJson(
      Json::parse(R"({"Current":"lineIn","last_updated":"2026-05-01T02:00:00+02:00"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current, "lineIn");
  // Offsets are converted: 02:00 at +02:00 is midnight UTC, the same instant as at(0s).
  EXPECT_EQ(s->LastUpdated, at(0s));
}

TEST(Columns, WrongTypesAreRefused) {
  // In turn: text for a number, a level that is no number, an array for the map, an unreadable
  // time, and an array for the whole column.
  const char* bad[] = {R"({"current":"high"})", R"({"volume_level":{"loud":1}})",
                       R"({"volume_level":[1]})", R"({"last_updated":"yesterday"})", R"([1,2])"};
  for (const char* text : bad) EXPECT_FALSE(VolumeFromJson(Json::parse(text))) << text;
  // The wrong value sits two objects down, so the failure has to be passed up through the nested
  // readers.
  EXPECT_FALSE(EQFromJson(Json::parse(R"({"bass":{"bass_level":{"1":"x"}}})")));
}

TEST(Columns, StoredTextRefusals) {
  EXPECT_EQ(ColumnJson("eq", nullptr, true, true).Err().Text(), "eq is nil");
  // "5" is valid JSON, so this refusal is about the type of the stored value and not about its
  // text.
  EXPECT_EQ(ColumnJson("eq", "5", false, false).Err().Text(),
            "unmarshalling eq, value is not type []byte");
  EXPECT_EQ(ColumnJson("source", "{", false, true).Err().Text(),
            "unmarshalling source: invalid JSON");
  // Same flags as the refusal above; only the text differs, so the closing brace alone decides.
  EXPECT_TRUE(ColumnJson("source", "{}", false, true));
}

}  // namespace
}  // namespace tavri::business::analytics
