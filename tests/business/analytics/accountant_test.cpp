// The statistics repository, the accountant and the analytics core against
// PostgreSQL of scripts/services.sh.
#include "business/analytics/accountant.hpp"
#include "business/analytics/refresher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"

namespace tavri::business::analytics {
namespace {

using namespace std::chrono_literals;
using AccountantTest = testing::StatsFixture;
// Rows count in nanoseconds while the API answers in whole seconds, so the tests compare 90 * kSec
// with a row and plain 90 with the JSON.
constexpr Nanos kSec = 1'000'000'000;

TEST_F(AccountantTest, RowsAreCreatedWithEmptyStructuresAndNullsAreRepaired) {
  EXPECT_EQ(
      one("SELECT source::text || surround::text || volume::text || eq::text FROM analytics", {}),
      R"({"streaming":{"airplay":0,"spotify":0},"speakers":0,"line_in":0})"
      R"({"surround":0,"stereo":0,"mono":0}{"volume_level":null})"
      R"({"bass":{"bass_level":null},"treble":{"treble_level":null},"balance":{"balance_level":null}})");
  // Rows as an older version left them.
  const device::Device d = Store("lineIn", "", false);
  // Store was told to leave out the statistics row. This insert gives the device id alone, which
  // leaves the structure columns NULL.
  one("INSERT INTO device_analytics (device_id) VALUES ($1::uuid)", {d.ID});
  one("UPDATE analytics SET source = NULL, eq = NULL", {});
  auto agg = repo_->GetAggregate();
  ASSERT_FALSE(agg);
  // Both source and eq are NULL in the aggregate, and the error names source, the first one found.
  EXPECT_EQ(agg.Err().Text(), "source is nil");
  auto dev = repo_->GetDev(d.ID);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.Err().Text(), "source is nil");

  // The call returns an error value, so false means success. It repairs the aggregate and the
  // device rows alike, and the count below shows that it fills the existing aggregate row without
  // adding a second.
  ASSERT_FALSE(InitAggregate(*repo_, [] { return toolkit::NewUUID(); }));
  EXPECT_TRUE(repo_->GetAggregate());
  EXPECT_TRUE(repo_->GetDev(d.ID));
  EXPECT_EQ(one("SELECT count(*) FROM analytics", {}), "1");
}

TEST_F(AccountantTest, RepositoryNotFound) {
  const std::string id = toolkit::NewUUID();
  EXPECT_TRUE(Is(repo_->GetDev(id).Err(), ErrNotFound));
  DeviceAnalytics missing;
  missing.DeviceID = id;
  // An update without a matching row is reported as not found and does not create one.
  EXPECT_TRUE(Is(repo_->UpdateDev(missing), ErrNotFound));
  EXPECT_EQ(ErrNotFound.Text(), "device analytics entry not found");
  // A second creation keeps the row.
  const device::Device d = Store("lineIn");
  ASSERT_TRUE(accountant_->RefreshDevice(d));
  // The refresh above stamped LastUpdated. Had the second creation replaced the row, that time
  // would be zero again.
  EXPECT_FALSE(repo_->CreateDev(d.ID));
  EXPECT_FALSE(device::IsZeroTime(repo_->GetDev(d.ID)->Source.LastUpdated));
  auto all = repo_->GetAllDevAnalytics();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().DeviceID, d.ID);
}

TEST_F(AccountantTest, RefreshDeviceCreditsDeviceAndAggregate) {
  device::Device d = Store("streaming", "spotify");
  ASSERT_TRUE(accountant_->RefreshDevice(d));
  clock_.Advance(89s);  // the next reading is 90 s later
  // Elapsed time goes to the source saved by the previous fold, not to the one now reported. The
  // 90 s therefore count for spotify, and speakers merely becomes the saved source.
  d.Info.Source = "speakers";
  auto row = accountant_->RefreshDevice(d);
  ASSERT_TRUE(row) << row.Err().Text();
  EXPECT_EQ(row->Source.Streaming.Spotify, 90 * kSec);
  EXPECT_EQ(repo_->GetAggregate()->Source.Spotify, 90 * kSec);
  // The lookup folds once more before it answers. The clock moves 1 s per reading, so speakers
  // gets 1 and spotify stays at 90.
  auto api = core_->FindByDeviceID(d.ID);
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)["device_id"], d.ID);
  EXPECT_EQ((*api)["source"]["speakers"], 1);
  EXPECT_EQ((*api)["source"]["streaming"]["spotify"], 90);
}

TEST_F(AccountantTest, DeviceWithoutRowFailsAloneAndIsSkippedByTheAggregate) {
  const device::Device with = Store("lineIn");
  const device::Device without = Store("lineIn", "", false);
  auto own = accountant_->RefreshDevice(without);
  ASSERT_FALSE(own);
  EXPECT_TRUE(Is(own.Err(), ErrNotFound));
  EXPECT_EQ(own.Err().Text(), "retrieving device stats: device analytics entry not found");
  EXPECT_NE(
      sink_->Text().find(
          R"(syncing analytics: "retrieving device stats: device analytics entry not found")"),
      std::string::npos);
  // Two different errors are kept apart: a known device without statistics gives the analytics
  // ErrNotFound, an unknown device gives device::ErrNotFound.
  auto api = core_->FindByDeviceID(without.ID);
  ASSERT_FALSE(api);
  EXPECT_TRUE(Is(api.Err(), ErrNotFound));
  EXPECT_TRUE(Is(core_->FindByDeviceID(toolkit::NewUUID()).Err(), device::ErrNotFound));

  // The first call sets the starting time of the device that has a row. The 9 s advance plus the 1
  // s step of the next reading then make the 10 expected below, with nothing from the device
  // without a row.
  ASSERT_TRUE(core_->GetAggregate());
  clock_.Advance(9s);
  auto agg = core_->GetAggregate();
  ASSERT_TRUE(agg) << agg.Err().Text();
  EXPECT_EQ((*agg)["source"]["line_in"], 10);
  EXPECT_NE(sink_->Text().find("retrieving device[" + without.ID +
                               R"(] analytics: "device analytics entry not found")"),
            std::string::npos);
  EXPECT_FALSE(device::IsZeroTime(repo_->GetDev(with.ID)->Source.LastUpdated));
}

TEST_F(AccountantTest, UnreadableDeviceRowAbortsTheAggregateRefresh) {
  const device::Device a = Store("lineIn"), b = Store("lineIn"), c = Store("lineIn");
  // Gives the three rows a starting time, so that the 30 s below are there to be credited. Without
  // it a refresh that wrote too early might change little.
  ASSERT_TRUE(core_->GetAggregate());
  clock_.Advance(30s);
  // The middle device's row holds a NULL column: nothing may change, not
  // even the rows folded before it.
  const std::vector<device::Device> ordered = {a, b, c};
  one("UPDATE device_analytics SET eq = NULL WHERE device_id = $1::uuid", {b.ID});
  // Taken after the column is broken, so a difference can come from the refresh alone.
  const std::string before = Snapshot();
  // Goes to the accountant with an explicit list, because the order matters: a is folded before b
  // fails. Unlike a missing row, which is skipped, an unreadable one ends the whole refresh.
  auto agg = accountant_->RefreshAggregate(ordered);
  ASSERT_FALSE(agg);
  EXPECT_EQ(agg.Err().Text(), "refreshing aggregate: \"retrieving device[" + b.ID +
                                  "] analytics: \\\"eq is nil\\\"\"");
  EXPECT_EQ(Snapshot(), before);
  // A column that does not decode does the same.
  one(R"(UPDATE device_analytics SET eq = '{}', volume = '{"volume_level":{"x":1}}' WHERE device_id = $1::uuid)",
      {b.ID});
  const std::string before2 = Snapshot();
  EXPECT_FALSE(accountant_->RefreshAggregate(ordered));
  EXPECT_EQ(Snapshot(), before2);
}

TEST_F(AccountantTest, ConcurrentRefreshesCreditNoSecondTwice) {
  std::vector<device::Device> devs;
  for (int i = 0; i < 4; ++i) devs.push_back(Store("lineIn"));
  const auto first = clock_.Start();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // Threads 0 and 3 refresh the aggregate, and the other four walk through the devices from
    // different offsets, so both paths meet on the same rows. t is captured by value because the
    // loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const bool ok = (t % 3 == 0) ? core_->GetAggregate().Ok()
                                     : accountant_->RefreshDevice(devs[(t + i) % devs.size()]).Ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0) << sink_->Text();
  auto all = repo_->GetAllDevAnalytics();
  ASSERT_TRUE(all);
  Nanos sum = 0;
  for (const auto& row : *all) {
    // Always on line-in: exactly the span between its first and last fold.
    ASSERT_FALSE(device::IsZeroTime(row.Source.LastUpdated));
    // An interval credited twice would push the total past the time since the start.
    EXPECT_LE(row.Source.LineIn,
              std::chrono::duration_cast<std::chrono::nanoseconds>(row.Source.LastUpdated - first)
                  .count());
    // Source and volume are folded from the same intervals, so level 30, the volume of the stored
    // devices, must hold the same total as line-in. A missing map or level reads as 0.
    EXPECT_EQ(row.Volume.VolumeLevel.value_or(std::map<std::int64_t, Nanos>{})[30],
              row.Source.LineIn);
    sum += row.Source.LineIn;
  }
  EXPECT_GT(sum, 0);
  // Device row and aggregate must receive the same amounts. An aggregate update lost or repeated
  // between threads would break the equality.
  EXPECT_EQ(repo_->GetAggregate()->Source.LineIn, sum);
}

// Reports hand their device to the refresher and return; it folds what waits
// in batches, and a row that does not read costs only its own device.
TEST_F(AccountantTest, ReportRefresherFoldsInBatchesAndABadRowCostsOnlyItsDevice) {
  device::Device a = Store("lineIn"), b = Store("lineIn"), c = Store("lineIn");
  // Sets the starting times while b is still readable. Its row is broken afterwards.
  for (const auto& d : {a, b, c}) ASSERT_TRUE(accountant_->RefreshDevice(d));
  one("UPDATE device_analytics SET eq = NULL WHERE device_id = $1::uuid", {b.ID});
  ReportRefresher refresher(*accountant_, tavri::testing::MemoryLogger("analytics", sink_));
  clock_.Advance(60s);
  // The reports for b succeed as well, since handing over a device does not touch its row. The
  // failure shows up later, in the log.
  for (int i = 0; i < 20; ++i) {
    a.Info.Volume = 10 + i;
    ASSERT_FALSE(refresher.RefreshDevice(a));
    ASSERT_FALSE(refresher.RefreshDevice(b));
    ASSERT_FALSE(refresher.RefreshDevice(c));
  }
  // Waits for the queued reports to be folded. The rows must not be read before this.
  refresher.Flush();
  // Dereferences the result unchecked, so use it for a and c alone. The row of b does not read and
  // is examined by plain SQL below.
  const auto row = [&](const device::Device& d) { return *repo_->GetDev(d.ID); };
  // A lower bound, because the number of clock readings, and with it the extra seconds, depends on
  // how the reports fall into batches.
  EXPECT_GE(row(a).Source.LineIn, 60 * kSec);
  EXPECT_GE(row(c).Source.LineIn, 60 * kSec);
  EXPECT_EQ(one("SELECT eq IS NULL FROM device_analytics WHERE device_id = $1::uuid", {b.ID}), "t");
  EXPECT_NE(sink_->Text().find("eq is nil"), std::string::npos) << sink_->Text();
  // b adds nothing to the aggregate either: its first refresh credited no time, and the later ones
  // failed.
  EXPECT_EQ(repo_->GetAggregate()->Source.LineIn, row(a).Source.LineIn + row(c).Source.LineIn);

  // What is queued when it stops is folded; later reports are dropped.
  const Nanos before = row(c).Source.LineIn;
  clock_.Advance(10s);
  ASSERT_FALSE(refresher.RefreshDevice(c));
  // No Flush comes first, so the growth checked below shows that stopping folds the waiting
  // report.
  refresher.Stop();
  const Nanos stopped = row(c).Source.LineIn;
  EXPECT_GT(stopped, before);
  clock_.Advance(10s);
  // A report after the stop still returns no error, and Flush returns too. The 10 s advance would
  // make a fold visible as a larger total.
  ASSERT_FALSE(refresher.RefreshDevice(c));
  refresher.Flush();
  EXPECT_EQ(row(c).Source.LineIn, stopped);
}

}  // namespace
}  // namespace tavri::business::analytics
