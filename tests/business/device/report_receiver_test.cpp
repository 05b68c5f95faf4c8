// The report receiver between the real broker and the real database: status
// reports go out as DCPv4-in-binme messages from a plain MQTT client onto a
// device's status topic, through the application's MQTT client to the
// receiver; what it writes is read back from the table and the events, and
// what it sends is read off the device's action topic.
#include "business/device/report_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "../migrated_db.hpp"
#include "business/group/group.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "support/services.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/net/timers.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::business::device {
namespace {

namespace dcpv4 = wire::dcpv4;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::Eventually;

// The device rows are created in this second; reports are stamped later.
const Time kCreated = Time(1700000000s) + 400ms;
// One hundred seconds after the creation second, so a report with the default timestamp is never
// older than its device. Tests of the age check pass their own timestamp instead.
constexpr std::int64_t kLater = 1700000100;

// Builds the binme frame and copies it by iterator range into a string, the payload type
// Broker::Publish takes. The length comes from the range, so zero bytes inside the frame survive.
std::string Encode(const dcpv4::Message& m) {
  auto bytes = m.Binme().Build();
  return std::string(bytes->begin(), bytes->end());
}

// A message as a device sends it; `name` empty leaves the header key out.
std::string Report(const std::string& type, const std::string& name, Json body,
                   std::int64_t timestamp = kLater, const std::string& id = toolkit::NewUUID()) {
  dcpv4::Header h(id, type, timestamp);
  if (!name.empty()) h.Add("name", name);
  dcpv4::Message m(std::move(h));
  m.SetBody(std::move(body));
  return Encode(m);
}

// Shorthand for the report type most tests send. The id is left to Report, whose default argument
// is evaluated per call, so two events never share one.
std::string Event(const std::string& name, Json body, std::int64_t timestamp = kLater) {
  return Report("event", name, std::move(body), timestamp);
}

// 10 upper-case hex digits unique to this run; a MAC is this and two more.
std::string RunPrefix() {
  std::string hex;
  for (char c : toolkit::NewUUID()) {
    // Dropping the dashes leaves 32 hex digits, of which the first 10 are kept. The cast to
    // unsigned char is needed because std::toupper is undefined for negative values.
    if (c != '-') hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return hex.substr(0, 10);
}

// One decoded message from an action topic: the name comes from the header key "action", the body
// is its JSON part.
struct Action {
  std::string name;
  Json body;
};

// Records each request as one line, "cover track ip port". The receiver calls it from a runtime
// thread while the test thread reads, hence the mutex.
class RecordingArt : public AlbumArt {
 public:
  void Retrieve(const std::string& cover, const std::string& track, const std::string& ip,
                const std::string& port) override {
    std::lock_guard lock(mu_);
    calls_.push_back(cover + " " + track + " " + ip + " " + port);
  }
  Strings Take() {
    std::lock_guard lock(mu_);
    // The exchange empties the list, so a test sees only the calls made since its previous Take.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  Strings calls_;
};

// Keeps a copy of each device it is given and answers with a preset error. The call is recorded
// before the error is returned, so a failing refresh still shows up in Take.
class RecordingStats : public StatsAccountant {
 public:
  Error RefreshDevice(const Device& d) override {
    std::lock_guard lock(mu_);
    seen_.push_back(d);
    return fail_;
  }
  std::vector<Device> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // Stays in force for later calls until replaced; passing a default Error makes RefreshDevice
  // succeed again.
  void Fail(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::vector<Device> seen_;
  Error fail_;
};

// Both ends of the broker: the devices' side publishes their reports and
// records what is published on their action topics; the application's MQTT
// client hands status messages to the current test's receiver. Connected
// once for the suite, as every further client costs the MQTT library a
// pause of a second or two.
class Broker {
 public:
  Error Connect(const std::string& url) {
    toolkit::mqtt::Options p;
    p.url = url;
    // Callbacks are posted to runtime_ and so run off the test thread. Everything they touch is
    // therefore guarded by mu_ or agent_mu_.
    p.executor = [this](std::function<void()> fn) { runtime_.Post(std::move(fn)); };
    p.ack_timeout = 5s;
    side_ = std::make_unique<toolkit::mqtt::Client>(std::move(p));
    // An Error tests true when something failed, so this returns early on failure. The same
    // convention explains the many ASSERT_FALSE checks on calls that must succeed.
    if (Error err = side_->Connect()) return err;
    // The two wildcards cover the action topics of all platforms and MACs, so one subscription
    // serves every device that any test creates.
    Error err = side_->Subscribe("+/+/action", 1, [this](const toolkit::mqtt::Message& m) {
      auto msg = dcpv4::CreateMessage(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(m.payload.data()), m.payload.size()));
      // Both pointers stay null unless the payload decodes, has a JSON body and carries the header
      // key. That lets one test below separate real actions from everything else.
      const Json* body = msg ? std::get_if<Json>(&msg->Body()) : nullptr;
      const Json* action = (msg && msg->Header()) ? msg->Header()->Extra("action") : nullptr;
      std::lock_guard lock(mu_);
      if (!body || !action || !action->is_string()) {
        // A payload that is no action is kept verbatim. Settle depends on this: it sends a bare
        // text id and looks for it here.
        markers_.push_back(m.payload);
        return;
      }
      actions_[m.topic].push_back({action->get<std::string>(), *body});
    });
    if (err) return err;

    MqttClientOptions o;
    o.connection.url = url;
    o.connection.executor = [this](std::function<void()> fn) { runtime_.Post(std::move(fn)); };
    o.connection.ack_timeout = 5s;
    o.status_handler = [this](const std::string& mac, const toolkit::mqtt::Message& m) {
      // The shared lock is held for the whole of Handle, not just for reading the pointer. That is
      // what lets Route wait until a running handler has left the old receiver.
      std::shared_lock lock(agent_mu_);
      if (agent_) agent_->Handle(mac, m);
    };
    o.keeper.timers = toolkit::net::Timers(runtime_);
    o.keeper.default_timeout = 20s;
    app_ = std::make_unique<MqttClient>(std::move(o));
    return app_->Connect();
  }
  ~Broker() {
    // Either client may be null if Connect gave up early. Both are closed here, while the mutexes
    // and maps their handlers use still exist.
    if (app_) app_->Close();
    if (side_) side_->Close();
  }

  MqttClient& App() { return *app_; }
  // The receiver status messages go to; null drops them. Returns once no
  // handler uses the previous one.
  void Route(MsgAgent* agent) {
    // The exclusive lock is granted only after all handlers holding the shared lock have finished,
    // so the caller may destroy the previous agent once this returns.
    std::unique_lock lock(agent_mu_);
    agent_ = agent;
  }

  Error Publish(const std::string& topic, const std::string& bytes) {
    return side_->Publish(topic, bytes, 1, false);
  }
  std::vector<Action> Take(const std::string& topic) {
    std::lock_guard lock(mu_);
    // Indexing creates an empty entry for a topic that has seen no action, so the result is then
    // an empty list rather than an error.
    return std::exchange(actions_[topic], {});
  }
  bool Seen(const std::string& marker) {
    std::lock_guard lock(mu_);
    return std::find(markers_.begin(), markers_.end(), marker) != markers_.end();
  }

 private:
  // Declared first and so destroyed last: the clients below post their callbacks to it and must be
  // gone before it is.
  toolkit::net::Runtime runtime_{1, 2};
  std::mutex mu_;
  // Keyed by the full topic, so actions for different devices stay apart although they arrive
  // through one subscription.
  std::map<std::string, std::vector<Action>> actions_;
  Strings markers_;
  std::shared_mutex agent_mu_;
  MsgAgent* agent_ = nullptr;
  std::unique_ptr<toolkit::mqtt::Client> side_;
  std::unique_ptr<MqttClient> app_;
};

// Each test gets its own database handle, repository, recorders and receiver, while the broker
// connections are shared by the suite. SetUp plugs the test's receiver into the shared Broker and
// TearDown pulls it out again.
class ReportReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Opening the database is tried only after the services were found. Either step fills `why`,
    // which becomes the reason for the skip.
    if (!testing::LoadServices(&why) || !db_.Open(&why)) {
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    }
    // Null means SetUpTestSuite could not connect although the services are configured. That
    // counts as a failure, not as a skip.
    ASSERT_TRUE(broker_) << "no MQTT connection";
    repo_ = std::make_unique<Repo>(db_.db(), &events_, nullptr, nullptr, RepoOptions{&clock_});
    agent_ = std::make_unique<MsgAgent>(Deps());
    // Routing comes last, because from here on a runtime thread may call the agent and, through
    // it, the repository.
    broker_->Route(agent_.get());
  }

  void TearDown() override {
    // Must happen before the fixture's members are destroyed, since Route waits for a handler
    // still using them. The null check matters because gtest runs TearDown even after SetUp
    // skipped or failed.
    if (broker_) broker_->Route(nullptr);
  }

  static void SetUpTestSuite() {
    std::string why;
    auto svc = testing::LoadServices(&why);
    if (!svc) return;
    auto broker = std::make_unique<Broker>();
    // On failure the unique_ptr discards the broker and broker_ stays null, which SetUp then
    // reports. Only a connected broker is released into the static pointer, which
    // TearDownTestSuite deletes.
    if (broker->Connect("tcp://" + svc->mqtt_host + ":" + std::to_string(svc->mqtt_port))) return;
    broker_ = broker.release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  MqttClient& App() { return broker_->App(); }

  MsgAgentDeps Deps() {
    MsgAgentDeps deps;
    deps.log = log_;
    deps.devices = repo_.get();
    deps.db = &db_.db();
    // The deleter does nothing because the Broker owns this client. A normal shared_ptr would
    // destroy it along with the first test's agent.
    deps.publisher = std::shared_ptr<MqttClient>(&App(), [](MqttClient*) {});
    deps.resolve = [c = &App()](const std::string& id, const dcpv4::Response& r) {
      c->Resolve(id, r);
    };
    deps.album_art = &art_;
    deps.stats = &stats_;
    // Runs on a handler thread, so the list is guarded by mu_. Each entry reads "mac topic".
    deps.unsubscribe = [this](const std::string& mac, const std::string& topic) {
      std::lock_guard lock(mu_);
      unsubscribed_.push_back(mac + " " + topic);
    };
    deps.clock = &clock_;
    return deps;
  }

  // A stored, subscribed device; its creation event is taken.
  Device Add(int n, const State& state, const std::function<void(Device&)>& tune = nullptr) {
    Device d;
    d.ID = toolkit::NewUUID();
    d.Name = "Desk " + std::to_string(n);
    // Ten digits of prefix and two of number make a twelve-digit MAC, so n must stay below 100.
    d.Mac = prefix_ + fmt::format("{:02}", n);
    d.Platform = "FEN";
    d.SysID = "aa04";
    d.IP = "127.0.0.2";
    d.Firmware = "4.0.0";
    d.State = state;
    d.Info.Volume = 30;
    d.NowPlaying.Title = "Old";
    // Set explicitly, because the repository's clock reads 1700000500. A creation time taken from
    // it would be later than kLater, and the default reports would be ignored as too old.
    d.CreatedAt = kCreated;
    // Runs after the defaults, so a test may override any of them before the row is written.
    if (tune) tune(d);
    EXPECT_FALSE(repo_->Create(d));
    EXPECT_FALSE(App().Subscribe({d.Platform, d.Mac}));
    events_.Take();
    // Returns the row as read back, not the struct that was sent, so comparisons start from what
    // the database really holds.
    return Stored(d);
  }
  Device Stored(const Device& d) {
    auto got = repo_->FindByID(d.ID);
    EXPECT_TRUE(got) << got.Err().Text();
    // A failed read is already recorded by the expectation; the empty Device merely lets the test
    // run on to its other checks.
    return got ? *got : Device{};
  }

  void Publish(const Device& d, const std::string& bytes) {
    ASSERT_FALSE(broker_->Publish(StatusTopic(d.Platform, d.Mac), bytes));
  }

  // Waits until every report sent to the device so far is handled and every
  // action the receiver sent meanwhile has reached the recorder.
  void Settle(const Device& d) {
    // The sync number grows with every call in a test, so the wait below cannot be satisfied by
    // the log line of an earlier Settle.
    const std::string id = "sync-" + std::to_string(++syncs_);
    Publish(d, Event("error", Json::array({Json{{"id", id}}})));
    // The receiver logs the entries of an "error" event, which makes this line the proof that it
    // got that far. The trailing space keeps "sync-1" from matching "sync-10".
    ASSERT_TRUE(Eventually([&] { return Log().find("{ID:" + id + " ") != std::string::npos; }));
    // The bare id is not a DCPv4 message, so Broker files it under markers_ and it never appears
    // among the device's actions.
    ASSERT_FALSE(broker_->Publish(ActionTopic(d.Platform, d.Mac), id));
    ASSERT_TRUE(Eventually([&] { return broker_->Seen(id); }));
  }

  std::vector<Action> TakeActions(const Device& d) {
    return broker_->Take(ActionTopic(d.Platform, d.Mac));
  }
  // Keeps the order of arrival, so comparing with an expected list also checks the sequence in
  // which the receiver asked.
  static Strings Names(const std::vector<Action>& actions) {
    Strings out;
    for (const auto& a : actions) out.push_back(a.name);
    return out;
  }
  Strings TakeEvents() {
    Strings out;
    for (const auto& e : events_.Take()) out.push_back(e.name);
    return out;
  }
  std::string Log() const { return sink_->Text(); }

  // The database, event recorder and clock come before repo_ and agent_, which point at them;
  // members are destroyed in reverse, so the users go first.
  tavri::testing::MigratedDb db_;
  tavri::testing::RecordingEvents events_;
  // Stands still unless moved, which makes derived times exact: an uptime of 100 gives a boot time
  // of 1700000400.
  toolkit::ManualClock clock_{Time(1700000500s)};
  std::unique_ptr<Repo> repo_;
  std::shared_ptr<tavri::testing::MemorySink> sink_ =
      std::make_shared<tavri::testing::MemorySink>();
  std::shared_ptr<toolkit::Logger> log_ = tavri::testing::MemoryLogger("mqtt", sink_);
  RecordingArt art_;
  RecordingStats stats_;
  std::unique_ptr<MsgAgent> agent_;
  static inline Broker* broker_ = nullptr;
  // Drawn anew for each test, so its MACs and topics differ from those of other tests sharing the
  // broker.
  const std::string prefix_ = RunPrefix();
  std::mutex mu_;
  Strings unsubscribed_;
  int syncs_ = 0;
};

TEST_F(ReportReceiverTest, OnlineReportsMoveTheDeviceState) {
  // Status 2 is a last will: it is ignored while a device is updating or restarting, yet takes a
  // connected one to kDisconnected. Only the step from kDisconnected to kConnected sends requests,
  // and a status that leaves the state alone raises no event.
  struct Case {
    State stored;
    int status;
    State want;
    Strings actions, events;
    std::string log;
  } cases[] = {
      {kUpdating, 2, kUpdating, {}, {}, "ignoring lastwill due to dev status[UPDATING]"},
      {kRestarting, 2, kRestarting, {}, {}, "ignoring lastwill due to dev status[RESTARTING]"},
      {kConnected, 2, kDisconnected, {}, {"DEVICE_UPDATED"}, ""},
      {kConnected, 0, kDisconnected, {}, {"DEVICE_UPDATED"}, ""},
      {kConnected, 1, kConnected, {}, {}, ""},
      {kDisconnected, 1, kConnected, {"info", "extra_info", "groups"}, {"DEVICE_CONNECTED"}, ""},
      {kConnected, 3, kRestarting, {}, {"DEVICE_UPDATED"}, ""},
      {kConnected, 4, kUpdating, {}, {"DEVICE_UPDATED"}, ""},
      {kConnected, 5, kGettingReady, {}, {"DEVICE_UPDATED"}, ""},
      {kConnected, 9, kConnected, {}, {}, R"(handling event: "unrecognized mqtt state: 9")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " reported " + std::to_string(c.status));
    // Every case gets a device of its own, since the stored state decides the outcome and would
    // otherwise carry over from the case before.
    Device d = Add(++n, c.stored);
    Publish(d, Event("online", Json{{"status", c.status}}));
    Settle(d);
    EXPECT_EQ(Stored(d).State, c.want);
    EXPECT_EQ(Names(TakeActions(d)), c.actions);
    EXPECT_EQ(TakeEvents(), c.events);
    if (!c.log.empty()) {
      // The log grows over all cases, so this can only show that the text occurred. It works
      // because each expected text belongs to one case.
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
}

// A device that comes online but cannot be asked for its state stays where it was.
TEST_F(ReportReceiverTest, ConnectingDeviceKeepsItsStateWhenItCannotBeAsked) {
  // Accepts "info" but refuses "extra_info", the second of the three requests sent to a connecting
  // device, so the sequence breaks off halfway.
  class Refusing : public Publisher {
   public:
    Result<std::string> Publish(const std::string&, const std::string& action, bool, const Json&,
                                const std::vector<std::uint8_t>&) override {
      if (action == "extra_info") return Error::New("broker away");
      return std::string("id");
    }
  };
  MsgAgentDeps deps = Deps();
  deps.publisher = std::make_shared<Refusing>();
  MsgAgent agent(deps);
  Device d = Add(1, kDisconnected);
  // Handle is called directly, bypassing the broker, so its effects are complete on return and no
  // Settle is needed.
  agent.Handle(d.Mac, {StatusTopic(d.Platform, d.Mac), Event("online", Json{{"status", 1}})});
  EXPECT_EQ(Stored(d).State, kDisconnected);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_NE(Log().find(R"(handling event: "updating extra_info: broker away")"), std::string::npos)
      << Log();
}

// Three devices cover the memberships: `d` is in both groups, `other` only in g1, `lone` in none.
// The database is the authority, and a device that reports otherwise is sent its correct list.
TEST_F(ReportReceiverTest, ReportedGroupsAreBroughtInLineWithTheDatabase) {
  Device d = Add(1, kConnected);
  Device other = Add(2, kConnected);
  Device lone = Add(3, kConnected);
  const group::GroupDevInfo mine{"FEN", d.Mac, d.Name, d.IP};
  const group::GroupDevInfo theirs{"FEN", other.Mac, other.Name, other.IP};
  const group::Metadata g1{
      "1a000000-0000-4000-8000-000000000001", "Lobby", "239.1.1.1", 3567, 2, {mine, theirs}};
  const group::Metadata g2{
      "1b000000-0000-4000-8000-000000000002", "Bar", "239.1.1.2", 3567, 1, {mine}};
  // g2 is inserted first, yet the expected payload lists g1 first. This shows the order sent does
  // not follow insertion; it agrees with ascending group ids.
  for (const auto* g : {&g2, &g1}) {
    ASSERT_TRUE(db_.db().Exec("INSERT INTO groups (id, name, metadata) VALUES ($1, $2, $3::jsonb)",
                              {g->GroupID, g->Name, group::ToJson(*g).dump()}));
    // Membership lives in its own table beside the metadata. The device id is looked up by MAC
    // because the member records carry none.
    for (const auto& member : g->DeviceInfo) {
      ASSERT_TRUE(
          db_.db().Exec("INSERT INTO group_devices (device_id, group_id) SELECT id, $2 FROM "
                        "devices WHERE mac = $1",
                        {member.Mac, g->GroupID}));
    }
  }
  // Turns group metadata into the wire form, which serves both as a device's report and as the
  // expected "set_groups" body.
  auto reported = [](std::vector<group::Metadata> groups) {
    Json list = Json::array();
    for (const auto& g : group::ToSetGroups(groups)) list.push_back(g.ToJson());
    return list;
  };
  group::Metadata g1_reordered = g1;
  std::swap(g1_reordered.DeviceInfo[0], g1_reordered.DeviceInfo[1]);
  const Json in_db = reported({g1, g2});

  // An absent `sent` means no action at all, while an empty array means a "set_groups" that clears
  // the device's groups. In the third case the surplus is g2, a group `other` does not belong to.
  struct Case {
    const char* what;
    Device device;
    Json report;
    std::optional<Json> sent;  // the "set_groups" payload, if any
  } cases[] = {
      {"device reports no group", d, Json::array(), in_db},
      {"device reports one of its two groups", d, reported({g2}), in_db},
      {"device reports a member too many", other, reported({g1, g2}), reported({g1})},
      {"same groups and members in another order", d, reported({g2, g1_reordered}), std::nullopt},
      {"device in no group reports none", lone, Json::array(), std::nullopt},
      {"device in no group reports one", lone, reported({g2}), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(c.device, Event("groups", c.report));
    Settle(c.device);
    auto actions = TakeActions(c.device);
    if (c.sent) {
      // Must be an ASSERT: the next line indexes the first action, which would be out of range on
      // an empty list.
      ASSERT_EQ(Names(actions), Strings{"set_groups"}) << Log();
      EXPECT_EQ(actions[0].body, *c.sent);
    } else {
      EXPECT_TRUE(actions.empty());
    }
  }
  EXPECT_NE(Log().find("incongruence between device's reported group and in-system group "
                       "settings, syncing device..."),
            std::string::npos);
  EXPECT_TRUE(TakeEvents().empty()) << "a re-sync writes nothing";
}

TEST_F(ReportReceiverTest, NowPlayingStartsAlbumArtOnlyForAnotherTitle) {
  Device d = Add(1, kConnected);
  const std::string art = "/covers/1.jpg " + AlbumArtTrackID("Artist", "Album") + " 127.0.0.2 80";
  // The length of 200.7 is deliberate: the stored track at the end holds 200, so the fraction is
  // cut off, not rounded.
  auto track = [](const std::string& title, int current) {
    return Json{{"title", title},  {"artist", "Artist"}, {"album", "Album"},
                {"length", 200.7}, {"current", current}, {"cover_path", "/covers/1.jpg"}};
  };
  // The cases build on each other and must keep their order, as each report is compared with the
  // track stored by the one before. "/music/Song" and "/other/Song" count as one title because
  // only the last path part is compared, although the changed path is still written.
  struct Case {
    const char* what;
    Json report;
    Strings art;
    Strings events;
  } cases[] = {
      {"a new track", track("/music/Song", 1), {art}, {"DEVICE_UPDATED"}},
      {"the same report again", track("/music/Song", 1), {}, {}},
      {"the same track further on", track("/music/Song", 2), {}, {"DEVICE_UPDATED"}},
      {"the same title under another folder", track("/other/Song", 2), {}, {"DEVICE_UPDATED"}},
      {"another title", track("/music/Next", 0), {art}, {"DEVICE_UPDATED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(d, Event("metadata", c.report));
    Settle(d);
    EXPECT_EQ(art_.Take(), c.art);
    EXPECT_EQ(TakeEvents(), c.events);
  }
  const Track stored = Stored(d).NowPlaying;
  // The folder is ignored for the art decision only; the title is stored with its full path.
  EXPECT_EQ(stored, (Track{"/music/Next", "Artist", "Album", 200, 0, "/covers/1.jpg"}));
}

TEST_F(ReportReceiverTest, ReportsOlderThanTheDeviceAreIgnored) {
  Device d = Add(1, kConnected);
  // The device was created at 1700000000.4, yet a report stamped 1700000000 is accepted: the
  // comparison works in whole seconds, since reports carry no fraction.
  struct Case {
    std::int64_t timestamp;
    std::int64_t volume;  // stored afterwards
  } cases[] = {{1699999999, 30}, {1700000000, 41}, {kLater, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    // The case that must be ignored sends 99 while expecting the original 30, so a wrongly
    // accepted report would show.
    Publish(d, Event("info", Json{{"volume", c.volume == 30 ? 99 : c.volume}}, c.timestamp));
    Settle(d);
    EXPECT_EQ(Stored(d).Info.Volume, c.volume);
  }
  EXPECT_NE(
      Log().find("ignoring message: timestamp[1699999999], is before device creation[1700000000]"),
      std::string::npos)
      << Log();
}

TEST_F(ReportReceiverTest, InfoReportsRefreshStatisticsChangedOrNot) {
  // Sets all six info fields to match `same` below, so that the first report is truly identical
  // and causes no write.
  Device d =
      Add(1, kConnected, [](Device& x) { x.Info = {false, 30, "streaming", true, "spotify", ""}; });
  const Json same{{"locating", false},      {"volume", 30},         {"source", "streaming"},
                  {"stream_playing", true}, {"service", "spotify"}, {"upgrade_status", ""}};
  Json louder = same;
  // The fraction is dropped on decoding: 55.9 is stored, and passed to the statistics, as 55.
  louder["volume"] = 55.9;

  // The third report equals the first but follows one that stored 55, so it changes the volume
  // back to 30 and raises an event. That event despite the statistics error shows the row is
  // written before they are refreshed.
  struct Case {
    const char* what;
    Json report;
    Error stats_error;
    std::int64_t stats_volume;
    Strings events;
    std::string log;
  } cases[] = {
      {"identical info", same, {}, 30, {}, ""},
      {"new volume", louder, {}, 55, {"DEVICE_UPDATED"}, ""},
      {"statistics fail",
       same,
       Error::New("stats down"),
       30,
       {"DEVICE_UPDATED"},
       R"(handling event: "syncing device analytics: stats down")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stats_.Fail(c.stats_error);
    Publish(d, Event("info", c.report));
    Settle(d);
    auto seen = stats_.Take();
    // Exactly one refresh per report, also when the info did not change and nothing was written.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ID, d.ID);
    EXPECT_EQ(seen[0].Info.Volume, c.stats_volume);
    EXPECT_EQ(TakeEvents(), c.events);
    if (!c.log.empty()) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
}

TEST_F(ReportReceiverTest, ExtraInfoStoresFirmwareAndBootTime) {
  Device d = Add(1, kConnected);
  const Json extra{
      {"eth_ip", "127.0.0.2"}, {"uptime", 100}, {"version", "v4.1.13-0"}, {"platform", "FEN"}};
  Publish(d, Event("extra_info", extra));
  Settle(d);
  Device got = Stored(d);
  // The leading "v" and the "-0" suffix are stripped before storing.
  EXPECT_EQ(got.Firmware, "4.1.13");
  EXPECT_EQ(got.ExtraInfo.EthIP, "127.0.0.2");
  // Boot time is the receiver's clock minus the uptime, 1700000500 - 100, and does not use the
  // report's own timestamp.
  EXPECT_EQ(got.BootTime, clock_.Now() - 100s);
  EXPECT_EQ(TakeEvents(), Strings{"DEVICE_UPDATED"});

  // Repeated: nothing to write. A version that does not parse: nothing stored.
  Publish(d, Event("extra_info", extra));
  Json broken = extra;
  broken["version"] = "banana";
  // Differs from the stored 100, so the check below would notice if the uptime were saved despite
  // the unreadable version.
  broken["uptime"] = 5;
  Publish(d, Event("extra_info", broken));
  Settle(d);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Stored(d).ExtraInfo.Uptime, 100);
  EXPECT_NE(Log().find(R"(handling event: "parsing dev_info fw: non-parseable fw string)"),
            std::string::npos)
      << Log();
}

TEST_F(ReportReceiverTest, ResponsesUpdateFirmwareOrCompleteTheirAction) {
  Device d = Add(1, kConnected);
  // A "device_info" response is handled by its content: no action has to be waiting for its id.
  Publish(d, Report("response", "device_info",
                    Json{{"type", "FEN"}, {"mac", d.Mac}, {"version", "v5.0.1"}, {"uptime", 3}}));
  Settle(d);
  EXPECT_EQ(Stored(d).Firmware, "5.0.1");
  EXPECT_EQ(TakeEvents(), Strings{"DEVICE_UPDATED"});

  // A failed action completes its entry as well.
  const std::string id = toolkit::NewUUID();
  // The entry has to exist before the response is published, or an early answer would find nothing
  // to complete.
  App().Promise().Make(id);
  dcpv4::Header h(id, "response", kLater);
  h.Add("errorCode", 3);
  h.Add("error", "busy");
  Publish(d, Encode(dcpv4::Message(h)));
  // No error here means only that a response arrived for the id; the "errorCode" it carried is not
  // passed on through Wait.
  EXPECT_FALSE(App().Promise().Wait(id));
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(ReportReceiverTest, ReportsOfAnUnknownDeviceEndItsSubscription) {
  Device ghost;
  ghost.Platform = "FEN";
  ghost.Mac = prefix_ + "99";
  // Only the MQTT client knows this device; no row is created, so the receiver's lookup by MAC
  // fails. The suffix 99 stays clear of the numbers Add is given.
  ASSERT_FALSE(App().Subscribe({ghost.Platform, ghost.Mac}));
  Publish(ghost, Event("info", Json::object()));
  // Settle is not used, as the outcome awaited is the callback itself. The predicate takes the
  // lock on each try because the callback writes from another thread.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return !unsubscribed_.empty();
  }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(unsubscribed_, Strings{ghost.Mac + " " + StatusTopic(ghost.Platform, ghost.Mac)});
  EXPECT_NE(Log().find("device not found " + ghost.Mac), std::string::npos);
}

TEST_F(ReportReceiverTest, UnreadableReportsAreLoggedAndChangeNothing) {
  Device d = Add(1, kConnected);
  // The failures sit at different depths: unknown event name, wrong body shape, wrong member type,
  // unhandled message type and no frame at all. A boolean is not accepted as a number. The last
  // case has no expected text, so it checks only that nothing changes.
  struct Case {
    std::string bytes;
    std::string log;
  } cases[] = {
      {Event("weather", Json::object()), R"(handling event: "unknown event: weather")"},
      {Event("info", Json::array({1})),
       R"(handling event: "decoding dcpv4 msg body: not a JSON object")"},
      {Event("info", Json{{"volume", "loud"}}),
       R"(handling event: "decoding dcpv4 msg body: member volume is not a number")"},
      {Event("online", Json{{"status", true}}),
       R"(handling event: "decoding dcpv4 msg body: member status is not a number")"},
      {Report("request", "", Json{{"x", 1}}),
       "received unimplemented msg type[request] from device[" + d.Mac + R"(] with body[{"x":1}])"},
      {"not binme at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    Publish(d, c.bytes);
    // Also shows that the receiver still handles the next message after one it could not read.
    Settle(d);
    if (!c.log.empty()) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
  EXPECT_TRUE(TakeEvents().empty());
  // Two of the reports are "info" events, so an empty list proves that decoding fails before the
  // statistics are reached.
  EXPECT_TRUE(stats_.Take().empty());
  EXPECT_EQ(Stored(d).Info.Volume, 30);
}

}  // namespace
}  // namespace tavri::business::device
