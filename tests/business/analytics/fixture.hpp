#pragma once
// A migrated database with the aggregate row, the statistics and device
// repositories, and an accountant and analytics core over them, on a clock
// that gives out each second once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../migrated_db.hpp"
#include "business/analytics/accountant.hpp"
#include "business/analytics/core.hpp"
#include "business/device/repository.hpp"
#include "support/capture.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::business::analytics::testing {

// Every reading is one second after the one before: a time that was folded
// twice would show as more seconds than the clock ever gave out.
class TickClock final : public toolkit::Clock {
 public:
  WallTime Now() const override { return start_ + std::chrono::seconds(ticks_.fetch_add(1) + 1); }
  MonoTime Monotonic() const override { return MonoTime(std::chrono::seconds(ticks_.load())); }
  WallTime Start() const { return start_; }
  void Advance(std::chrono::seconds s) { ticks_ += s.count(); }

 private:
  WallTime start_ = std::chrono::sys_days(std::chrono::year(2026) / 5 / 1);
  mutable std::atomic<std::int64_t> ticks_{0};
};

class StatsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!db_.Open(&why))
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    repo_ = std::make_unique<Repo>(db_.db());
    devices_ = std::make_unique<device::Repo>(db_.db(), nullptr, nullptr, nullptr);
    ASSERT_FALSE(InitAggregate(*repo_, [] { return toolkit::NewUUID(); }));
    accountant_ = std::make_unique<Accountant>(
        AccountantDeps{.log = tavri::testing::MemoryLogger("analytics", sink_),
                       .db = &db_.db(),
                       .analytics = repo_.get(),
                       .clock = &clock_});
    core_ = std::make_unique<Core>(*devices_, *accountant_);
  }

  // A stored device with a statistics row (unless `with_row` is false).
  device::Device Store(const std::string& source, const std::string& service = "",
                       bool with_row = true) {
    device::Device d;
    d.ID = toolkit::NewUUID();
    d.Name = "dev";
    d.Mac = "AABBCC" + d.ID.substr(0, 6);
    for (auto& c : d.Mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.State = device::kConnected;
    d.Info.Source = source;
    d.Info.Service = service;
    d.Info.Volume = 30;
    EXPECT_FALSE(devices_->Create(d));
    if (with_row) {
      EXPECT_FALSE(repo_->CreateDev(d.ID));
    }
    return d;
  }

  // Every statistics column of both tables, as text: what "no row changed" compares.
  std::string Snapshot() {
    return one(
        "SELECT string_agg(t, '|' ORDER BY t) FROM ("
        " SELECT device_id::text || source::text || surround::text || volume::text || "
        "COALESCE(eq::text, 'NULL') AS t"
        " FROM device_analytics UNION ALL"
        " SELECT source::text || surround::text || volume::text || eq::text FROM analytics) s",
        {});
  }

  // The first value of the first row ("" when there is none).
  std::string one(const std::string& sql, const std::vector<std::string>& params) {
    auto rows = db_.fresh().Query(sql, params);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  tavri::testing::MigratedDb db_;
  std::shared_ptr<tavri::testing::MemorySink> sink_ =
      std::make_shared<tavri::testing::MemorySink>();
  TickClock clock_;
  std::unique_ptr<Repo> repo_;
  std::unique_ptr<device::Repo> devices_;
  std::unique_ptr<Accountant> accountant_;
  std::unique_ptr<Core> core_;
};

}  // namespace tavri::business::analytics::testing
