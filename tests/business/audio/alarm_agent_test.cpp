// The alarm audio sync against device-sim devices: what a pass uploads and
// to whom, the single-file sync before a playback, and the device answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "alarm_fixture.hpp"
#include "business/audio/alarm_targets.hpp"

namespace tavri::business::audio::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Drives the alarm agent against two simulated devices and judges it by the files they hold, the
// requests they logged and the agent's own log. Tests write alarm files, place stored or
// discovered devices at the simulator's addresses, and then run a full pass, a single-file sync or
// the timed monitor. Requests pile up during a test, so upload counts are running totals.
class AlarmAgentTest : public AlarmFixture {};

// Directory listings have no fixed order, so names are sorted before comparing. Capitals sort
// first, which puts Bell.MP3 ahead of a.mp3.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(AlarmAgentTest, PassUploadsOnlyMissingMp3Files) {
  WriteAlarm("a.mp3", "aaaa");
  // A capital extension counts as mp3, and a file from a subfolder reaches the device under its
  // bare name.
  WriteAlarm("sub/Bell.MP3", "bell");
  WriteAlarm("c.wav", "wave");
  const auto stored = StoreAt("Hall", sim_->ips[0]);
  DiscoverAt("Yard", sim_->ips[1]);
  auto agent = Agent();
  ASSERT_FALSE(agent->uploadAudioFile(sim_->ips[1], alarm_.Path() / "a.mp3"));
  // Already includes the upload just made, so the pass must add exactly one.
  const auto before = sim_->Requests(1, "upload").size();

  agent->syncAudioFiles();

  EXPECT_EQ(sorted(sim_->Files(0)), (std::vector<std::string>{"Bell.MP3", "a.mp3"}));
  EXPECT_EQ(sorted(sim_->Files(1)), (std::vector<std::string>{"Bell.MP3", "a.mp3"}));
  // The second device only lacked Bell.MP3; the .wav file is never synchronised.
  EXPECT_EQ(sim_->Requests(1, "upload").size(), before + 1);
  // Both files are four bytes long, so this holds whichever was uploaded first.
  EXPECT_EQ(sim_->View(0)["audioFiles"][0]["size"], 4);
  EXPECT_THAT(Log(), HasSubstr("syncing 2 audio files to 2 devices"));
  EXPECT_THAT(Log(),
              HasSubstr("uploading 1 missing audio files to device Yard (" + sim_->ips[1] + ")"));
  EXPECT_THAT(Log(), HasSubstr("uploaded Bell.MP3 to device Hall (" + sim_->ips[0] + ")"));

  // A second pass finds everything in place.
  agent->syncAudioFiles();
  // One upload per file, both from the first pass; the second pass added none.
  EXPECT_EQ(sim_->Requests(0, "upload").size(), 2u);
  EXPECT_THAT(Log(), HasSubstr("device Hall (" + sim_->ips[0] + ") already has all 2 audio files"));
  (void)stored;
}

TEST_F(AlarmAgentTest, PassWithoutTargetsReadsNothing) {
  StoreAt("Offline", sim_->ips[0], device::kDisconnected);
  StoreAt("NoAddress", "");
  auto agent =
      Agent(Json{{"path", (alarm_.Path() / "absent").string()}, {"firmwarePort", kApiPort}});
  agent->syncAudioFiles();
  EXPECT_THAT(Log(), HasSubstr("device monitor: no adopted devices found"));
  // Reading the absent directory would have logged this failure, so targets are looked up before
  // any file is.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("failed to get audio files")));
}

TEST_F(AlarmAgentTest, TargetsAreConnectedStoredThenDiscoveredOnce) {
  const auto hall = StoreAt("Hall", sim_->ips[0]);
  StoreAt("Offline", sim_->ips[1], device::kDisconnected);
  DiscoverAt("Shadow", sim_->ips[1], "FEN", hall.ID);  // the stored record wins
  const auto yard = DiscoverAt("Yard", sim_->ips[1]);
  DiscoverAt("Nowhere", "");
  auto targets = Agent()->getAdoptedDevices();
  // Offline and Nowhere drop out, and Shadow merges into Hall by ID. Yard stays although it shares
  // its address with the offline record.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].ID, hall.ID);
  EXPECT_EQ(targets[0].Name, "Hall");
  EXPECT_EQ(targets[1].ID, yard.ID);

  EXPECT_EQ(*AlarmDeviceIP(*core_, yard.ID), sim_->ips[1]);
  EXPECT_TRUE(Is(AlarmDeviceIP(*core_, toolkit::NewUUID()).Err(), ErrDeviceIPUnavailable));
}

TEST_F(AlarmAgentTest, UnreadableDeviceIsSkippedForThePass) {
  WriteAlarm("a.mp3", "aaaa");
  StoreAt("Hall", sim_->ips[0]);
  sim_->Script(0, R"({"api": {"file-list": 500}})");
  Agent()->syncAudioFiles();
  // Without the device's list the agent cannot tell what is missing, so it uploads nothing.
  EXPECT_TRUE(sim_->Requests(0, "upload").empty());
  EXPECT_THAT(Log(), HasSubstr("failed to get file list from device Hall (" + sim_->ips[0] +
                               "): device API returned status 500"));
}

TEST_F(AlarmAgentTest, SingleFile) {
  WriteAlarm("Chime.mp3", "chime");
  WriteAlarm("weird name&x=1.mp3", "odd");
  auto agent = Agent();
  const std::string ip = sim_->ips[0];

  // Not local: nothing is asked of the device.
  for (const std::string name : {"missing.mp3", "../outside.mp3", "/etc/hostname"}) {
    Error err = agent->SyncSingleAudioFile(ip, name);
    // Names that climb out of the alarm directory or start at the root get the same answer as a
    // missing file.
    EXPECT_THAT(err.Text(), HasSubstr("audio file " + name + " not found locally: ")) << name;
  }
  EXPECT_TRUE(sim_->Requests(0).empty());

  ASSERT_FALSE(agent->SyncSingleAudioFile(ip, "Chime.mp3"));
  EXPECT_EQ(sim_->Files(0), (std::vector<std::string>{"Chime.mp3"}));
  ASSERT_FALSE(agent->SyncSingleAudioFile(ip, "Chime.mp3"));
  EXPECT_EQ(sim_->Requests(0, "upload").size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("file Chime.mp3 already exists on device " + ip));

  // The name reaches the device whole, never as extra query parameters.
  ASSERT_FALSE(agent->SyncSingleAudioFile(ip, "weird name&x=1.mp3"));
  // Left unescaped, the name would have ended at the ampersand, with x=1 as a parameter of its
  // own.
  EXPECT_EQ(sim_->Requests(0, "upload").back()["detail"]["file"], "weird name&x=1.mp3");

  sim_->Script(0, R"({"api": {"upload": 500}})");
  WriteAlarm("chime.mp3", "lower");  // differs from the device's entry only in case
  Error err = agent->SyncSingleAudioFile(ip, "chime.mp3");
  // The failed upload shows that one was tried: Chime.mp3 on the device does not count as
  // chime.mp3.
  EXPECT_EQ(err.Text(), "failed to upload chime.mp3 to device " + ip +
                            ": upload failed with status 500: scripted failure");

  sim_->Script(0, R"({"api": {"upload": null, "file-list": 503}})");
  err = agent->SyncSingleAudioFile(ip, "chime.mp3");
  // The list is asked for before any upload, so its error is the one returned.
  EXPECT_EQ(err.Text(), "failed to get device file list: device API returned status 503");

  auto none = Agent(Json{{"firmwarePort", kApiPort}});
  EXPECT_EQ(none->SyncSingleAudioFile(ip, "Chime.mp3").Text(), "alarm path not configured");
}

TEST_F(AlarmAgentTest, MonitorRunsPassesUntilStopped) {
  WriteAlarm("a.mp3", "aaaa");
  StoreAt("Hall", sim_->ips[0]);
  AlarmAgentOptions o;
  o.period = std::chrono::milliseconds(20);
  AlarmAgent agent(
      log("alarm"), *core_,
      toolkit::Config(Json{{"path", alarm_.Path().string()}, {"firmwarePort", kApiPort}}), http_,
      o);
  agent.Start();
  // Returns as soon as an upload is logged; null would mean that 20 seconds passed without one.
  EXPECT_FALSE(sim_->WaitFor(0, "upload", 20000).is_null());
  agent.Stop();
  // A second Stop on a stopped agent must do no harm.
  agent.Stop();
  EXPECT_EQ(sim_->Files(0), (std::vector<std::string>{"a.mp3"}));
}

}  // namespace
}  // namespace tavri::business::audio::testing
