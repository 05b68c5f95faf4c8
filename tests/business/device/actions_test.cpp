/*
 * Tests how device actions are named, bound from JSON, validated and sent, and how the keeper
 * pairs an action's id with its later answer. The action tests run a service over a publisher that
 * records calls in memory, so a test compares the recorded action and payload with the request
 * body. The keeper tests follow one path: Make registers an id, then Done, Resolve, Cancel or a
 * time-out ends it, and Wait reports the outcome. Time-outs there come from hand-fired timers,
 * except in one test that lets a short real wait run out.
 */
#include "business/device/actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "business/device/actions_keeper.hpp"
#include "support/capture.hpp"

namespace tavri::business::device {
namespace {

// Keeps what the services hand to the publisher; the wire side is covered
// against the real broker in mqtt_client_test.cpp.
class RecordingPublisher : public Publisher {
 public:
  // The QoS bytes given to Publish are not kept, so no test here can check them through this
  // record.
  struct Call {
    std::string topic, action;
    bool retained = false;
    Json payload;
  };
  Result<std::string> Publish(const std::string& topic, const std::string& action, bool retained,
                              const Json& payload, const std::vector<std::uint8_t>&) override {
    calls.push_back({topic, action, retained, payload});
    // The id is the call's position after the push, so the first call returns "id-1" and numbering
    // restarts once a test clears calls.
    return "id-" + std::to_string(calls.size());
  }
  std::vector<Call> calls;
};

TEST(ActionServiceTest, PlatformsWithAndWithoutService) {
  auto pub = std::make_shared<RecordingPublisher>();
  for (const char* ok : {"FEN", "TPL-PORT"}) {
    auto svc = NewMQTTService(pub, ok, "AABBCCDDEEFF");
    ASSERT_TRUE(svc) << ok;
    EXPECT_EQ(svc->Topic(), std::string(ok) + "/AABBCCDDEEFF/action");
    EXPECT_EQ(svc->Generic().Topic(), svc->Topic());
  }
  // Platform names match by exact case: "FEN" has a service, "fen" has none. An empty name is
  // quoted as "[]" in the error.
  for (const char* bad : {"fen", "XR-7", ""}) {
    auto svc = NewMQTTService(pub, bad, "AABBCCDDEEFF");
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.Err().Text(),
              std::string("action service not implemented for device type[") + bad + "]");
    EXPECT_TRUE(Is(svc.Err(), ErrActionServiceNotImplemented));
  }
  EXPECT_TRUE(pub->calls.empty());
}

TEST(ActionServiceTest, ReplacedSlotIsUsedAndOthersStay) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto svc = NewMQTTService(pub, "FEN", "AABBCCDDEEFF");
  ASSERT_TRUE(svc);
  const Error refused = Error::New("not now");
  // Replacing through one Generic() call and rebooting through another shows that both reach the
  // same stored slots.
  svc->Generic().Replace().Reboot([&] { return ActionResult(refused); });
  svc->Replace().Playback([&](const std::string&) { return ActionResult(refused); });
  EXPECT_TRUE(Is(svc->Generic().Reboot().Err(), refused));
  EXPECT_TRUE(Is(svc->Playback("play").Err(), refused));
  // "id-1" proves that the replaced Reboot and Playback bypassed the publisher; had either one
  // published, this would be "id-2".
  EXPECT_EQ(svc->Volume(20, true).Value(), "id-1");
  ASSERT_EQ(pub->calls.size(), 1u);
  EXPECT_EQ(pub->calls[0].action, "set_volume");
}

// Lookup ignores case but nothing else: "Volume" gives 3, while "volume " with its trailing space
// is unknown.
TEST(ActionKindTest, NamesAndCodes) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"REBOOT", 1},  {"locate", 2},   {"Volume", 3}, {"SOURCE", 4},
               {"upgrade", 5}, {"PLAYBACK", 6}, {"test", 7}};
  for (const auto& c : cases) {
    auto kind = LookupActionKind(c.name);
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(static_cast<int>(*kind), c.code);
  }
  for (const char* bad : {"", "MUTE", "volume ", "REBOOTS"})
    EXPECT_FALSE(LookupActionKind(bad)) << bad;
}

TEST(ActionKindTest, BodiesAreBoundAndValidated) {
  const auto fail = [](const char* ns, const char* field, const char* tag) {
    return std::string("Key: '") + ns + "' Error:Field validation for '" + field +
           "' failed on the '" + tag + "' tag";
  };
  // Reboot and upgrade accept a body that is not JSON. For the others, "required" means the key is
  // present, so false and 0 pass and {} fails. Volume bounds are inclusive: 0 and 100 pass, -1
  // fails on "min" and 101 on "max". Keys match in any case ("INFO_SYNC"), but listed values do
  // not: "sub" passes and "SUB" fails. The test body may leave out "on".
  struct Case {
    ActionKind kind;
    const char* body;
    std::string error;  // empty: accepted
  } cases[] = {
      {ActionKind::kReboot, "not json at all", ""},
      {ActionKind::kUpgrade, "", ""},
      {ActionKind::kLocate, R"({"enable":false})", ""},
      {ActionKind::kLocate, R"({})", fail("LocateBody.Enable", "Enable", "required")},
      {ActionKind::kVolume, R"({"volume":0,"info_sync":false})", ""},
      {ActionKind::kVolume, R"({"volume":100,"INFO_SYNC":true})", ""},
      {ActionKind::kVolume, R"({"info_sync":true})",
       fail("VolumeBody.Volume", "Volume", "required")},
      {ActionKind::kVolume, R"({"volume":101,"info_sync":true})",
       fail("VolumeBody.Volume", "Volume", "max")},
      {ActionKind::kVolume, R"({"volume":-1,"info_sync":true})",
       fail("VolumeBody.Volume", "Volume", "min")},
      {ActionKind::kVolume, R"({"volume":5})", fail("VolumeBody.InfoSync", "InfoSync", "required")},
      {ActionKind::kSource, R"({"source":"lineIn"})", ""},
      {ActionKind::kSource, R"({"source":"aux"})", fail("SourceBody.Source", "Source", "oneof")},
      {ActionKind::kSource, R"({})", fail("SourceBody.Source", "Source", "required")},
      {ActionKind::kPlayback, R"({"control":"prev"})", ""},
      {ActionKind::kPlayback, R"({"control":"stop"})",
       fail("PlaybackBody.Control", "Control", "oneof")},
      {ActionKind::kTest, R"({"position":"sub"})", ""},
      {ActionKind::kTest, R"({"position":"SUB","on":true})",
       fail("TestBody.Position", "Position", "oneof")},
  };
  for (const auto& c : cases) {
    auto body = BindActionBody(c.kind, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(body) << c.body << ": " << body.Err().Text();
    } else {
      ASSERT_FALSE(body) << c.body;
      EXPECT_EQ(body.Err().Text(), c.error);
    }
  }
  // A value of the wrong type is refused too; its error text is left unchecked.
  EXPECT_FALSE(BindActionBody(ActionKind::kVolume, R"({"volume":"loud","info_sync":true})"));
}

TEST(ActionKindTest, BoundActionsSendTheirOperation) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto svc = NewMQTTService(pub, "FEN", "AABBCCDDEEFF");
  ASSERT_TRUE(svc);
  // The sent payload can differ from the request: playback's "control" goes out as "action", and
  // the position "sub" becomes "SUB".
  struct Case {
    ActionKind kind;
    const char* body;
    const char* action;
    Json payload;
  } cases[] = {
      {ActionKind::kReboot, "", "reboot", Json::object()},
      {ActionKind::kLocate, R"({"enable":false})", "locate", Json{{"enable", false}}},
      {ActionKind::kVolume, R"({"volume":0,"info_sync":true})", "set_volume",
       Json{{"volume", 0}, {"info_sync", true}}},
      {ActionKind::kSource, R"({"source":"speakers"})", "set_audio_src",
       Json{{"source", "speakers"}}},
      {ActionKind::kPlayback, R"({"control":"pause"})", "set_player", Json{{"action", "pause"}}},
      {ActionKind::kTest, R"({"position":"sub","on":true})", "set_sound_test",
       Json{{"position", "SUB"}, {"on", true}}},
  };
  for (const auto& c : cases) {
    auto body = BindActionBody(c.kind, c.body);
    ASSERT_TRUE(body) << c.body;
    pub->calls.clear();
    auto id = SendAction(*svc, c.kind, *body);
    ASSERT_TRUE(id) << c.action;
    ASSERT_EQ(pub->calls.size(), 1u);
    EXPECT_EQ(pub->calls[0].action, c.action);
    EXPECT_EQ(pub->calls[0].payload, c.payload);
  }
  pub->calls.clear();
  // Binding accepts an upgrade body, but SendAction refuses the kind and publishes nothing.
  EXPECT_FALSE(SendAction(*svc, ActionKind::kUpgrade, ActionBody{}));
  EXPECT_TRUE(pub->calls.empty());
}

TEST(QoSTest, OneByteOfZeroToTwo) {
  // No byte means the fallback, here 1. An explicit 0 is kept rather than treated as unset, and
  // two bytes are refused even when both are in range, as with {1, 1}.
  EXPECT_EQ(PickQoS({}, 1).Value(), 1);
  EXPECT_EQ(PickQoS({0}, 1).Value(), 0);
  EXPECT_EQ(PickQoS({2}, 1).Value(), 2);
  for (const auto& bad : std::vector<std::vector<std::uint8_t>>{{3}, {1, 1}, {0, 2}}) {
    auto q = PickQoS(bad, 1);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.Err().Text(), "invalid mqtt QoS byte, must be 0, 1, or 2");
  }
}

// Timers that fire only when the test says so.
class ManualTimers {
 public:
  toolkit::StartTimer Start() {
    // The duration is ignored. The returned starter holds this object by pointer, so the object
    // must outlive whatever arms timers through it.
    return [this](toolkit::Duration, std::function<void()> fn) -> std::function<void()> {
      auto t = std::make_shared<Timer>();
      t->fn = std::move(fn);
      {
        std::lock_guard lock(mu_);
        timers_.push_back(t);
      }
      return [t] { t->done = true; };
    };
  }
  // Fires the timers armed so far and not cancelled.
  void FireAll() {
    // The list is swapped out and the lock released before callbacks run, because a callback may
    // arm another timer, which takes the same mutex. Such a timer waits for the next FireAll.
    std::vector<std::shared_ptr<Timer>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(timers_);
    }
    for (auto& t : now) {
      // The exchange lets a timer run once at most, and skips one that an earlier callback of this
      // pass has cancelled.
      if (!t->done.exchange(true)) t->fn();
    }
  }

 private:
  struct Timer {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest() {
    KeeperOptions o;
    o.timers = timers_.Start();
    o.log = testing::MemoryLogger("devicestate", sink_);
    o.default_timeout = std::chrono::seconds(30);
    o.wait_grace = std::chrono::milliseconds(0);
    keeper_ = std::make_unique<Keeper>(std::move(o));
  }

  static wire::dcpv4::Response Answer(const std::string& id, int code) {
    auto r = wire::dcpv4::Response::New(id);
    r.SetHeader("errorCode", code);
    if (code != 0) r.SetHeader("error", Json::array({"bad", "password"}));
    return r;
  }

  // Declared before keeper_ so that it is destroyed after it; the keeper's timer starter points
  // here.
  ManualTimers timers_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::unique_ptr<Keeper> keeper_;
};

TEST_F(KeeperTest, WaitWithoutPromiseSucceedsAtOnce) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success. An unknown id
  // counts as success.
  EXPECT_FALSE(keeper_->Wait("nobody"));
}

TEST_F(KeeperTest, OutcomesOfAResponse) {
  struct Case {
    bool fail_on_error_code;
    int code;
    bool fails;
  } cases[] = {{true, 0, false}, {true, 7, true}, {false, 7, false}};
  for (const auto& c : cases) {
    PromiseOptions p;
    p.fail_on_error_code = c.fail_on_error_code;
    // Make must come before the thread starts, or Resolve could find no promise. After that either
    // side may run first: a failure that arrives before Wait is kept for it.
    keeper_->Make("a1", p);
    // Answered from another thread while the test waits.
    std::thread device([&] { keeper_->Resolve("a1", Answer("a1", c.code)); });
    Error err = keeper_->Wait("a1");
    device.join();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.code;
    if (c.fails) {
      EXPECT_TRUE(Is(err, ErrActionFailed));
      EXPECT_EQ(err.Text(), "action failed on the device: errorCode 7: [bad password]");
      EXPECT_FALSE(keeper_->Wait("a1"));  // the failure went to one Wait
    }
    EXPECT_EQ(keeper_->Pending(), 0u);
  }
  EXPECT_NE(sink_->Text().find("promise[a1] resolved"), std::string::npos);
  EXPECT_NE(sink_->Text().find("promise[a1] was rejected"), std::string::npos);
}

TEST_F(KeeperTest, CompletesOnlyOnce) {
  int resolved = 0, rejected = 0;
  PromiseOptions p;
  p.resolve = [&](const std::string&) { ++resolved; };
  p.reject = [&](const std::string&, const Error&) { ++rejected; };
  keeper_->Make("b1", p);
  keeper_->Done("b1");
  keeper_->Done("b1");
  keeper_->Resolve("b1", Answer("b1", 9));
  timers_.FireAll();  // its time-out was cancelled
  EXPECT_FALSE(keeper_->Wait("b1"));
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(rejected, 0);
}

TEST_F(KeeperTest, TimeOutIsHandedToTheNextWait) {
  keeper_->Make("c1");
  timers_.FireAll();
  // Pending does not count the failure still held for the next Wait.
  EXPECT_EQ(keeper_->Pending(), 0u);
  keeper_->Done("c1");  // a late answer finds nothing to complete
  Error err = keeper_->Wait("c1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrPromiseTimeout));
  EXPECT_EQ(err.Text(), "promise[c1] timed out");
  EXPECT_FALSE(keeper_->Wait("c1"));
}

// The keeping timer is armed while the time-out fires, hence the second pass. Afterwards the id is
// unknown again and Wait succeeds.
TEST_F(KeeperTest, UntakenFailureIsForgottenLater) {
  keeper_->Make("f1");
  timers_.FireAll();  // time-out
  timers_.FireAll();  // the failure's keeping time
  EXPECT_FALSE(keeper_->Wait("f1"));
}

// FireAll is not called, so Wait has to give up by itself, with the same error as a fired
// time-out.
TEST_F(KeeperTest, WaitEndsEvenWhenTimersNeverFire) {
  PromiseOptions p;
  p.timeout = std::chrono::milliseconds(1);
  keeper_->Make("g1", p);
  EXPECT_TRUE(Is(keeper_->Wait("g1"), ErrPromiseTimeout));
}

// The replaced promise leaves no failure behind under the shared id, so one Done is enough.
TEST_F(KeeperTest, NewerPromiseReplacesAnOlderOne) {
  keeper_->Make("h1");
  keeper_->Make("h1");
  keeper_->Done("h1");
  EXPECT_FALSE(keeper_->Wait("h1"));
}

// Unlike a resolved or rejected promise, a cancelled one leaves no line in the log.
TEST_F(KeeperTest, CancelledPromiseIsForgotten) {
  keeper_->Make("e1");
  keeper_->Cancel("e1");
  EXPECT_FALSE(keeper_->Wait("e1"));
  EXPECT_EQ(sink_->Text().find("promise[e1]"), std::string::npos);
}

}  // namespace
}  // namespace tavri::business::device
