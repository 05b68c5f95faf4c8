// The reporter against PostgreSQL, with a recording sender in place of the
// analytics manager (the manager itself is tested against analytics-sim).
#include "business/analytics/reporter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "business/group/repository.hpp"
#include "fixture.hpp"

namespace tavri::business::analytics {
namespace {

using namespace std::chrono_literals;

// Runs the reporter's profile and adoption paths against stored rows, then checks the traces and
// log lines that come out. The fixture supplies the database, repositories, clock and memory log,
// and make() wires them to a recording sender, with a pause of one millisecond unless a test asks
// for more. RunProfiles and Adopted finish their sends before they return, so their traces can be
// read straight afterwards. Where a send runs on another thread, the test goes through WaitFor
// before it reads a trace.
struct Trace {
  std::string ns, type;
  std::optional<Json> meta;
  Json data;
};

// Keeps every trace; answers with `fail` when set; holds each call while
// `hold` is set.
class RecordingSender final : public framework::analytics::Sender {
 public:
  Error SendTrace(std::string_view ns, std::string_view type, const std::optional<Json>& meta,
                  const Json& data) override {
    std::unique_lock lock(mu_);
    // The trace is stored only after the hold ends, so an empty Traces() means no send got
    // through. The wait gives up the lock, which lets Traces() and Release() in meanwhile.
    cv_.wait(lock, [&] { return !hold; });
    traces_.push_back({std::string(ns), std::string(type), meta, data});
    // Held sends and WaitFor share this condition variable, so everyone is woken: a single wake-up
    // could go to the wrong waiter.
    cv_.notify_all();
    // A send that is about to fail has already been recorded, so tests can count attempts as well
    // as successes.
    return fail;
  }
  Error SendCrashReport(std::string_view) override { return {}; }

  std::vector<Trace> Traces() {
    // The copy is made under the lock, so a caller can walk it while another thread still sends.
    std::lock_guard lock(mu_);
    return traces_;
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // There is no time limit: ask only for a number of sends that the test is sure to cause.
    cv_.wait(lock, [&] { return traces_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold = false;
    cv_.notify_all();
  }

  // Tests set both fields before the call that sends. After that, `hold` changes only through
  // Release(), under the lock.
  bool hold = false;
  Error fail;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Trace> traces_;
};

class ReporterTest : public testing::StatsFixture {
 protected:
  std::unique_ptr<Reporter> make(std::chrono::milliseconds pause = 1ms,
                                 toolkit::cron::Mgr* scheduler = nullptr,
                                 const std::string& cron = "@every 24h") {
    // The reporter gets a raw pointer to this repository, and a second make() replaces it, so an
    // earlier reporter must be gone by then.
    groups_ = std::make_unique<group::Repo>(db_.db());
    auto section = toolkit::Config(nlohmann::json{{"cron", cron}});
    return Reporter::New({.log = tavri::testing::MemoryLogger("analytics", sink_),
                          .section = section,
                          .sender = &sender_,
                          .db = &db_.db(),
                          .analytics = repo_.get(),
                          .devices = devices_.get(),
                          .groups = groups_.get(),
                          .scheduler = scheduler,
                          .post = {},
                          .clock = &clock_},
                         {.pause = pause});
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& t : sender_.Traces()) out.push_back(t.type);
    return out;
  }

  RecordingSender sender_;
  std::unique_ptr<group::Repo> groups_;
};

TEST_F(ReporterTest, ProfileRunWithoutGroups) {
  device::Device d = Store("lineIn");
  auto r = make();
  r->RunProfiles();
  ASSERT_EQ(types(), (std::vector<std::string>{"usage_profile", "device_profile"}));
  EXPECT_NE(sink_->Text().find("[debug] analytics - group profile: no groups found"),
            std::string::npos);
  EXPECT_NE(sink_->Text().find("[debug] analytics - usage profile: preparing aggregate stats"),
            std::string::npos);
  const auto traces = sender_.Traces();
  for (const auto& t : traces) {
    EXPECT_EQ(t.ns, "tavri:play:application");
    EXPECT_EQ(t.meta, (Json{{"mode", "console"}}));
  }
  // All zero although a device is stored: its first fold only records a state, and time is
  // credited from the second fold on.
  EXPECT_EQ(traces[0].data["source"].dump(),
            R"({"streaming":{"airplay":0,"spotify":0},"speakers":0,"line_in":0})");
  // The usage profile folded the device.
  EXPECT_FALSE(device::IsZeroTime(repo_->GetDev(d.ID)->Source.LastUpdated));
  // Compared as text, so key order counts too, as do the forms of unset values: a device never
  // adopted shows year 1, not null.
  EXPECT_EQ(
      traces[1].data.dump(),
      R"({"amt":1,"devices":[{"app_mode":"","eq":{"audioProfile":{"name":"","bass":0,"treble":0,"balance":0,)"
      R"("loudness":false}},"surround":false,"id":")" +
          d.ID +
          R"(","platform":"TPL-PORT","sys_id":"aa04","guid":"","state":"CONNECTED","volume":30,"source":"lineIn",)"
          R"("conn_type":"unknown","uptime":0,"fw_ver":"","adopted_at":"0001-01-01T00:00:00Z"}]})");
  EXPECT_NE(sink_->Text().find("[debug] analytics - sent trace: namespace[tavri:play:application] "
                               "event[device_profile]"),
            std::string::npos);
}

TEST_F(ReporterTest, GroupProfileCountsMembers) {
  const device::Device a = Store("lineIn"), b = Store("lineIn");
  const std::string g1 = toolkit::NewUUID(), g2 = toolkit::NewUUID();
  // one() serves here just to run the statement; an INSERT without RETURNING gives no rows, so its
  // result is "".
  one("INSERT INTO groups (id, name, settings, metadata) VALUES ($1::uuid, 'one', '{}', '{}'), "
      "($2::uuid, 'two', '{}', '{}')",
      {g1, g2});
  one("INSERT INTO group_devices (device_id, group_id) VALUES ($1::uuid, $3::uuid), ($2::uuid, "
      "$3::uuid)",
      {a.ID, b.ID, g1});
  auto r = make();
  r->RunProfiles();
  ASSERT_EQ(types(), (std::vector<std::string>{"usage_profile", "device_profile", "group_profile"}))
      << sink_->Text();
  const Trace t = sender_.Traces()[2];
  // Unlike the usage and device profiles, the group profile is sent without the console mode.
  EXPECT_FALSE(t.meta.has_value());
  EXPECT_EQ(t.data["amt"], 2);
  // Keyed by id so that the order of the groups does not matter. The group without members must
  // still be listed, with 0.
  std::map<std::string, int> amt;
  for (const auto& g : t.data["groups"]) amt[g["id"]] = g["device_amt"];
  EXPECT_EQ(amt, (std::map<std::string, int>{{g1, 2}, {g2, 0}}));
}

TEST_F(ReporterTest, AdoptionTraces) {
  device::API view;
  view.ID = "0b000000-0000-4000-8000-00000000000b";
  view.Platform = "TPL-PORT";
  view.SysID = "aa04";
  view.GUID = "0c000000-0000-4000-8000-00000000000c";
  view.CreatedAt = clock_.Start();
  view.AdoptedAt = clock_.Start() + 1500ms;
  auto r = make();
  r->Adopted(view, true);
  r->Adopted(view, false);
  const auto traces = sender_.Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].type, "adoption");
  EXPECT_EQ(traces[0].meta, (Json{{"mode", "console"}}));
  EXPECT_EQ(traces[0].data.dump(),
            R"({"id":"0b000000-0000-4000-8000-00000000000b","platform":"TPL-PORT","sys_id":"aa04",)"
            R"("guid":"0c000000-0000-4000-8000-00000000000c","adopt_start":"2026-05-01T00:00:00Z",)"
            R"("adopt_end":"2026-05-01T00:00:01.5Z","adopt_success":true})");
  // The view still holds an adoption time, but a failed adoption reports the zero time in its
  // place.
  EXPECT_EQ(traces[1].data["adopt_end"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(traces[1].data["adopt_success"], false);
  EXPECT_NE(sink_->Text().find("[debug] analytics - adopted: sending event"), std::string::npos);
}

TEST_F(ReporterTest, ReportAdoptionDoesNotWaitForTheSend) {
  auto r = make();
  sender_.hold = true;
  device::API view;
  view.ID = "x";
  // Returns while the send is held.
  r->ReportAdoption(view, true);
  // A send on the calling thread would have blocked above for good, since only the next line lifts
  // the hold.
  EXPECT_TRUE(sender_.Traces().empty());
  sender_.Release();
  sender_.WaitFor(1);
  EXPECT_EQ(sender_.Traces()[0].data["adopt_success"], true);
  r->Stop();
}

TEST_F(ReporterTest, FailedSendIsLoggedWithTypedValues) {
  sender_.fail = Error::New("sent trace was not accepted, status code: 200");
  auto r = make();
  // Two traces are expected below although the first send already failed: one failure does not end
  // the run.
  r->RunProfiles();
  // Nothing is retried.
  EXPECT_EQ(types(), (std::vector<std::string>{"usage_profile", "device_profile"}));
  EXPECT_NE(
      sink_->Text().find(
          "[error] analytics - sending analytics namespace[tavri:play:application] "
          "event[device_profile] "
          R"(meta[map[string]string{"mode":"console"}] data[analytics.DeviceProfile{"amt":0,"devices":[]}]: )"
          "sent trace was not accepted, status code: 200"),
      std::string::npos)
      << sink_->Text();
}

TEST_F(ReporterTest, StopEndsThePauseAtOnce) {
  auto r = make(std::chrono::hours(1));
  std::thread run([&] { r->RunProfiles(); });
  // Stop must come after the first send; without this wait it could win the race and leave no
  // trace at all.
  sender_.WaitFor(1);
  r->Stop();
  // With a pause of an hour, the join returns promptly only if Stop interrupts the pause.
  run.join();
  EXPECT_EQ(types(), (std::vector<std::string>{"usage_profile"}));
}

TEST_F(ReporterTest, JobRegistration) {
  toolkit::cron::Mgr scheduler;
  {
    auto r = make(1ms, &scheduler, "*/5 * * * *");
    auto entries = scheduler.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "analyticsCron");
    EXPECT_EQ(entries[0].spec, "*/5 * * * *");
  }
  // Stopped with the reporter.
  EXPECT_TRUE(scheduler.Entries().empty());
  // A schedule that cannot be parsed is logged as an error and leaves no entry in the scheduler.
  auto bad = make(1ms, &scheduler, "every now and then");
  EXPECT_TRUE(scheduler.Entries().empty());
  EXPECT_NE(sink_->Text().find("[error] analytics - instantiating usage profile cron: \""),
            std::string::npos);
  scheduler.Stop();
}

}  // namespace
}  // namespace tavri::business::analytics
