// The console calls, the managers over them and the device-list bridge,
// against console-sim: what the core receives (its recorded requests and kept
// device list), what comes back, and the texts that reach the logs.
#include "framework/console/calls.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "framework/console/device_list.hpp"
#include "framework/console/managers.hpp"
#include "support/capture.hpp"
#include "support/console_sim.hpp"
#include "support/pipe.hpp"

namespace tavri::framework::console {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using Json = nlohmann::json;

// console-sim on ports of its own.
using Sim = testing::ConsoleSim;

// Holds a simulated console core and a connected client whose log lines, from every topic, go to
// one memory sink. Tests call through calls_ or a manager over it, then ask the simulator what
// arrived.
class CallsTest : public ::testing::Test {
 protected:
  CallsTest() : sink_(std::make_shared<testing::MemorySink>()), runtime_(2, 4) {
    velmo_ = newVelmo("127.0.0.1:" + sim_.port);
    velmo_->Connect();
    // Connecting finishes in the background, so the constructor waits for the log line that
    // announces it. Without the wait the first call of a test could run before the connection is
    // up.
    EXPECT_TRUE(Eventually([&] { return logged("websocket client is connected to"); }));
    calls_ = std::make_unique<Calls>(*velmo_);
  }
  // The client is disconnected while the simulator, runtime and sink it uses still exist; the
  // members are destroyed after this body.
  ~CallsTest() override { velmo_->Disconnect(); }

  // Builds a client for any host while the gRPC address stays that of the simulator, so a test can
  // give a bad host on purpose. The client is not connected here.
  std::unique_ptr<Velmo> newVelmo(const std::string& host) {
    auto config = toolkit::Config::Parse(R"({"log": {"level": "debug", "folder": "/nonexistent"},
      "manifest": {"name": "tavri-play"},
      "velmo": {"host": ")" + host + R"(", "grpcAddress": "127.0.0.1:)" +
                                         sim_.grpc + R"(", "retryInterval": "1s"}})");
    // The Core is kept in the fixture because the client is built from a reference to it and must
    // not outlive it.
    cores_.push_back(std::make_unique<Core>(*config));
    // Debug, the level of the calls' own lines.
    (void)cores_.back()->Loggers().Add("velmo", logger("velmo"), false);
    VelmoOptions o;
    o.ws.retry_every = 100ms;
    return std::make_unique<Velmo>(*cores_.back(), events_, runtime_, o);
  }

  std::shared_ptr<toolkit::Logger> logger(const std::string& topic) {
    return testing::MemoryLogger(topic, sink_, toolkit::Level::Debug);
  }
  // Searches everything logged since the fixture was built, and the sink is never emptied. A
  // positive check can therefore be met by an earlier line, while a negative one covers the whole
  // test up to that point.
  bool logged(const std::string& text) const {
    return sink_->Text().find(text) != std::string::npos;
  }

  // Members are destroyed in reverse order, so the calls go before the client, the client before
  // its Core, and the simulator last. Keep this order when adding a member.
  Sim sim_;
  std::shared_ptr<testing::MemorySink> sink_;
  toolkit::net::Runtime runtime_;
  EventRegistry events_;
  std::vector<std::unique_ptr<Core>> cores_;
  std::unique_ptr<Velmo> velmo_;
  std::unique_ptr<Calls> calls_;
};

TEST_F(CallsTest, UsersEmailAndSharedTokens) {
  sim_.ControlJson("PUT", "/users/u1", R"({"isOwner": true, "isSuperAdmin": false,
    "permissions": {"play": ["read", "write"]}, "scopes": ["a", "b"], "sso_uuid": "sso-1", "unique_id": "u1"})");
  // A key in another case still matches; a field of the wrong kind stays empty.
  sim_.ControlJson("PUT", "/users/u2", R"({"IsOwner": true, "scopes": "all", "unique_id": "u2"})");
  // An empty error text means that the lookup must succeed and equal the wanted user. Otherwise
  // the text must occur somewhere in the returned error.
  const struct {
    std::string id;
    User want;
    std::string error;
  } users[] = {
      {"u1", User{true, false, {{"play", {"read", "write"}}}, {"a", "b"}, "sso-1", "u1"}, ""},
      {"u2", User{true, false, {}, {}, "", "u2"}, ""},
      {"nobody", User{}, "failed, user not found"},
  };
  for (const auto& c : users) {
    SCOPED_TRACE(c.id);
    auto got = calls_->GetUserById(c.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.Err().Text().find(c.error), std::string::npos) << got.Err().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(got.Value(), c.want);
  }
  EXPECT_TRUE(logged("GetUserById() result: {\"isOwner\":true"));

  EmailManager email(*calls_, logger("EmailManager"));
  // The password must reach the core but not the log, so the test needs a value that can be
  // searched for in both places.
  const wire::Json mail{{"to", "owner@example.com"}, {"password", "hunter2"}};
  ASSERT_FALSE(email.SendEmail("Support", mail));
  const auto mails = sim_.Requests("sendSupportEmail");
  ASSERT_EQ(mails.size(), 1u);
  // The core gets the payload whole: masking applies to the logged copy and must not change what
  // is sent.
  EXPECT_EQ(mails[0], Json(mail));
  EXPECT_TRUE(logged("Send email(Support) with payload: {\"password\":\"REDACTED\""));
  EXPECT_TRUE(logged("Sending email through velmo, payload: {\"password\":\"REDACTED\""));
  // Checked after both the manager and the call beneath it have logged the payload, since either
  // of them could leak the password.
  EXPECT_FALSE(logged("hunter2"));

  SharedTokenManager tokens(*calls_, logger("sharedTokenManager"));
  auto token = tokens.Create(sharedtoken::Config{60, 2});
  ASSERT_TRUE(token) << token.Err().Text();
  // The token is made up by the core, so the expected list is built around the returned value. The
  // limits 60 and 2 must arrive as ttl and maxConnections.
  EXPECT_EQ(sim_.ControlJson("GET", "/tokens"),
            Json::parse(R"([{"token": ")" + token.Value() +
                        R"(", "config": {"ttl": 60, "maxConnections": 2}}])"));
  EXPECT_TRUE(logged("Create shared token with config: {\"ttl\":60,\"maxConnections\":2}"));
  EXPECT_TRUE(
      logged("Creating shared token through velmo, payload: {\"ttl\":60,\"maxConnections\":2}"));
  // Only the limits that are set go out.
  auto open = tokens.Create(sharedtoken::Config{});
  ASSERT_TRUE(open);
  EXPECT_EQ(sim_.Requests("createSharedToken").back(), Json::object());

  ASSERT_FALSE(tokens.Revoke(token.Value()));
  ASSERT_FALSE(tokens.Revoke(open.Value()));
  EXPECT_EQ(sim_.ControlJson("GET", "/tokens"), Json::array());
  // Revoking twice is an error: the first call removed the token, and the core's reason comes back
  // inside the message.
  const Error again = tokens.Revoke(token.Value());
  ASSERT_TRUE(again);
  EXPECT_NE(again.Text().find("failed, token not found"), std::string::npos) << again.Text();
  EXPECT_TRUE(logged("Revoking shared token through velmo"));
  // Tokens must stay out of the log on every path taken so far, including the revocation that
  // failed just above.
  EXPECT_FALSE(logged(token.Value()));
  EXPECT_FALSE(logged(open.Value()));
}

TEST(DevListText, TextFormAndStatusOfEachState) {
  // The fields are filled by position, so a new field in the middle of Device would shift the
  // values here and in the other test that builds one.
  Device d{"id-1",
           "AABBCCDDEEFF",
           "10.0.0.5",
           "Kitchen",
           "online",
           "updateAvailable",
           FirmwareUpdateInfo{"2.0.0", "https://example.com/notes"},
           "1.2.3",
           1700000000,
           1690000000,
           "guid-1",
           "TPL-PORT",
           DeviceMetadata{3, true, false},
           DeviceFeatures{true}};
  EXPECT_EQ(Text(d),
            "uniqueId[id-1] mac[AABBCCDDEEFF] ip[10.0.0.5] name[Kitchen] status[online] "
            "firmwareStatus[updateAvailable] updateAvailable {Version:2.0.0 "
            "ReleaseNotesURL:https://example.com/notes} firmware[1.2.3] startUptime[1700000000] "
            "adoptionTime[1690000000] guid[guid-1] shortname[TPL-PORT] metadata {WifiExperience:3 "
            "Has2_4GHz:true Has5GHz:false} features {HomeKit:true}");
  Device sparse;
  sparse.Mac = "AABBCCDDEEFF";
  sparse.AdoptionTime = 5;
  // Empty strings, zero times and missing optional records leave no trace in the text, which is
  // why two set fields give two entries.
  EXPECT_EQ(Text(sparse), "mac[AABBCCDDEEFF] adoptionTime[5]");
  // An unset boot time is the year-1 zero time, which is not zero.
  sparse.AdoptionTime = 0;
  sparse.StartupTime = -62135596800;
  // Setting AdoptionTime back to 0 drops it from the JSON, while the large negative boot time is
  // kept because the test for unset is zero alone.
  EXPECT_EQ(ToJson(sparse),
            wire::Json::parse(R"({"mac": "AABBCCDDEEFF", "startupTime": -62135596800})"));

  const std::pair<const char*, const char*> states[] = {
      {"CONNECTED", "online"},       {"READY_TO_ADD", "online"}, {"MANAGED_BY_OTHER", "online"},
      {"DISCONNECTED", "offline"},   {"UPDATING", "updating"},   {"RESTARTING", "restarting"},
      {"GETTING_READY", "adopting"}, {"FORGOTTEN", "resetting"}, {"", "resetting"},
  };
  // Three different states count as online, and an empty state ends up as resetting, the same as
  // FORGOTTEN.
  for (const auto& [state, status] : states) EXPECT_EQ(VelmoState(state), status) << state;
}

TEST_F(CallsTest, DevListMirrorsEachChangeIntoTheConsoleList) {
  // The clock is fixed so that a boot time worked out from an uptime can be compared exactly.
  const std::int64_t now = 1700000000;
  VelmoDevList list(logger("velmo"), *calls_, VelmoDevListOptions{[&] {
                      return std::chrono::system_clock::time_point(std::chrono::seconds(now));
                    }});
  // The view of a device record: no firmware status, no optional records.
  const Device base{"1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                    "AABBCCDDEEFF",
                    "10.0.0.5",
                    "Kitchen",
                    VelmoState("GETTING_READY"),
                    "",
                    std::nullopt,
                    "1.2.3",
                    1699990000,
                    1690000000,
                    "6fa459ea-ee8a-3ca4-894e-db77e160355e",
                    "TPL-PORT",
                    std::nullopt,
                    std::nullopt};
  const Json base_json = ToJson(base);
  const std::string kUpdate = "updateApplicationDeviceList";

  list.Create(base);
  // The core files the list under the application name from the manifest in the client's
  // configuration, tavri-play.
  ASSERT_EQ(sim_.ControlJson("GET", "/devices/tavri-play"), Json::array({base_json}));
  EXPECT_TRUE(
      logged("adding to velmo device list: uniqueId[1b4e28ba-2fa1-11d2-883f-0016d3cca427] "
             "mac[AABBCCDDEEFF] ip[10.0.0.5] name[Kitchen] status[adopting] firmware[1.2.3]"));

  // Each step starts from the same record view, as the repository hands it
  // over; `sent` is what that view becomes, or null when nothing goes out.
  const struct {
    // The steps depend on each other. The list remembers the firmware status between updates, so
    // the updateAvailable set by the third step shows up in the following ones until a new
    // firmware turns it into upToDate. Reordering the rows changes what they must send.
    const char* what;
    Json updates;
    Json sent;
  } steps[] = {
      {"only keys the list does not show", {{"username", "admin"}, {"platform", "TPL"}}, nullptr},
      {"no firmware status known yet", {{"name", "Living room"}}, {{"name", "Living room"}}},
      {"firmwareUpdate of any value flags",
       {{"firmwareUpdate", false}},
       {{"firmwareStatus", "updateAvailable"}}},
      {"managed by another controller is online; the flag stays",
       {{"state", "MANAGED_BY_OTHER"}},
       {{"status", "online"}, {"firmwareStatus", "updateAvailable"}}},
      {"offline with a new address",
       {{"state", "DISCONNECTED"}, {"ip", "10.0.0.9"}},
       {{"status", "offline"}, {"ip", "10.0.0.9"}, {"firmwareStatus", "updateAvailable"}}},
      {"boot time from the uptime",
       {{"extra_info", {{"uptime", 600}, {"eth_ip", "10.0.0.9"}}}},
       {{"startupTime", now - 600}, {"firmwareStatus", "updateAvailable"}}},
      {"values of the wrong kind change nothing but still count",
       {{"ip", 7}, {"state", 3}, {"extra_info", "up"}, {"bogus", 1}},
       {{"firmwareStatus", "updateAvailable"}}},
      {"a new firmware is up to date",
       {{"firmware", "2.0.0"}},
       {{"firmware", "2.0.0"}, {"firmwareStatus", "upToDate"}}},
      {"and stays so on unrelated changes",
       {{"name", "Den"}},
       {{"name", "Den"}, {"firmwareStatus", "upToDate"}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The simulator keeps the requests of earlier steps, so each step compares the count before
    // and after its own update.
    const auto before = sim_.Requests(kUpdate).size();
    // The base record is passed unchanged each time. Whatever an earlier step altered in name,
    // address or state is therefore gone again, and only the firmware status carries over.
    list.Update(base, wire::Json(s.updates));
    const auto sent = sim_.Requests(kUpdate);
    // A null means that the update must not cause any request, so the count stays where it was.
    if (s.sent.is_null()) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    Json want = base_json;
    // The patch is laid over the full record because the whole device is sent, not just the
    // changed keys. For an uptime of 600 the patched startupTime is 1700000000 - 600 = 1699999400,
    // and the other fields stay as in the base.
    want.merge_patch(s.sent);
    EXPECT_EQ(sent.back(), (Json{{"application", "tavri-play"}, {"devices", {want}}}));
  }
  EXPECT_TRUE(logged("type assertion of field[ip] failed"));
  // The spelling of this text has to match the log line letter by letter; it differs from the two
  // beside it.
  EXPECT_TRUE(logged("type assering of field[state] failed"));
  EXPECT_TRUE(logged("type assertion of field[extra_info] failed"));
  // The line shows the name from the last step on top of the base record: the status is adopting
  // again and the firmware is 1.2.3, although earlier steps sent other values.
  EXPECT_TRUE(
      logged("updating entry[uniqueId[1b4e28ba-2fa1-11d2-883f-0016d3cca427] mac[AABBCCDDEEFF] "
             "ip[10.0.0.5] name[Den] status[adopting] firmwareStatus[upToDate] firmware[1.2.3]"));
  EXPECT_TRUE(logged("Updating [1] devices in Velmo device list"));

  // The console kept every key sent, merged per MAC.
  Json kept = base_json;
  // The last request carried the full record, so it put the status and address back to those of
  // the base. What remains different is the name and the remembered firmware status.
  kept.merge_patch({{"name", "Den"},
                    {"status", "adopting"},
                    {"ip", "10.0.0.5"},
                    {"firmwareStatus", "upToDate"}});
  EXPECT_EQ(sim_.ControlJson("GET", "/devices/tavri-play"), Json::array({kept}));

  list.Delete(base.Mac);
  EXPECT_EQ(sim_.ControlJson("GET", "/devices/tavri-play"), Json::array());
  EXPECT_TRUE(logged("Removing device with mac[AABBCCDDEEFF] from Velmo device list"));
  // A device added again starts with nothing known about its firmware.
  list.Create(base);
  // An unrelated change sends no firmwareStatus here, although the same kind of change sent
  // upToDate before the deletion. Delete must clear the remembered status, or a device added again
  // would inherit the old one.
  list.Update(base, wire::Json{{"name", "Hall"}});
  Json renamed = base_json;
  renamed["name"] = "Hall";
  EXPECT_EQ(sim_.Requests(kUpdate).back()["devices"], Json::array({renamed}));

  // Failures are only logged, with the core's reason quoted.
  Device no_mac = base;
  // An empty MAC is refused by the core, which makes all three operations fail in turn.
  no_mac.Mac.clear();
  list.Create(no_mac);
  list.Update(no_mac, wire::Json{{"name", "x"}});
  list.Delete("");
  // Only the start of each line is compared, up to the opening quote and the first words of the
  // reason. The end of the reason is checked once below, together with its closing quote.
  for (const char* line : {"creating entry in velmo device list: \"DCPv4 Request ",
                           "updating velmo device list: \"DCPv4 Request ",
                           "removing from velmo device list: \"DCPv4 Request "}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_TRUE(logged("failed, invalid payload: every device needs a mac\"\n"));
}

// A listener that answers with what it was given.
class EchoListener : public DMListener {
 public:
  // Uses a status of 202 and a changed text, so a reply that came from the listener cannot be
  // mistaken for a default one.
  DMReply OnCloudDM(std::stop_token, const std::string& body) override {
    return {202, "got " + body, {}};
  }
};

TEST_F(CallsTest, CloudDirectMessages) {
  CloudAPIManager cloud(*calls_, logger("cloudAPIManager"));
  // Its tokens serve the calls up to the point where the stop is requested. A stop cannot be taken
  // back, so the calls after that use a fresh empty token.
  std::stop_source stop;

  const wire::Json payload{{"action", "locate"}, {"token", "s3cret"}};
  auto ok = cloud.SendDM(stop.get_token(), "dev-1", "sso-1", payload);
  ASSERT_TRUE(ok) << ok.Err().Text();
  EXPECT_EQ(ok.Value().Result, "ok");
  // The simulator records requests in order, so the last entry belongs to the call just made.
  const Json sent = sim_.ControlJson("GET", "/http-requests").back();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["target"], "/api/cloud/dm/tavri-play");
  // The payload goes out with its token intact under a key of its own, next to the two ids. The
  // masked form is for the log.
  EXPECT_EQ(sent["body"],
            (Json{{"deviceId", "dev-1"}, {"userSsoId", "sso-1"}, {"payload", Json(payload)}}));
  EXPECT_TRUE(logged(
      "Sending cloud DM request with payload: {\"action\":\"locate\",\"token\":\"REDACTED\"}"));
  EXPECT_TRUE(logged("Send cloud DM request successfully"));
  EXPECT_FALSE(logged("s3cret"));

  // What the core answered, what the call reports, and what the manager makes of it.
  const struct {
    const char* reply;
    std::string http_message;  // the start of VelmoHTTPAPIError's message
    int status;
    std::string message;
  } failures[] = {
      {R"({"status": 400, "error": {"message": "m", "errors": ["first", "second"], "error": "e"}})",
       "cloud DM request failed", 400, "first"},
      {R"({"status": 403, "error": {"message": "m", "errors": [""], "error": "e"}})",
       "cloud DM request failed", 403, "e"},
      {R"({"status": 500, "error": {"message": "m"}})", "cloud DM request failed", 500, "m"},
      {R"({"status": 502, "raw": "bad gateway"})", "failed to parse cloud DM response: ", 502,
       "bad gateway"},
      {R"({"status": 200, "raw": "{\"Result\": 5}"})", "failed to decode cloud DM response: ", 200,
       ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.reply);
    // The reply stays in force until replaced, so the direct call and the manager's call below get
    // the same answer.
    sim_.ControlJson("PUT", "/cloud-dm", f.reply);
    auto raw = calls_->SendCloudDM(stop.get_token(), "dev-1", "sso-1", payload);
    ASSERT_FALSE(raw);
    ASSERT_NE(raw.Detail(), nullptr);
    // Just the beginning is compared, because parse and decode failures add a detail of their own
    // after the colon.
    EXPECT_EQ(raw.Detail()->Message.substr(0, f.http_message.size()), f.http_message);
    EXPECT_EQ(raw.Detail()->StatusCode, f.status);
    EXPECT_EQ(raw.Err().Text(), raw.Detail()->Message);
    // The error wraps another one exactly when the detail carries a raw error, so both views of
    // the failure must agree.
    EXPECT_EQ(bool(raw.Err().Unwrap()), bool(raw.Detail()->RawError));

    auto got = cloud.SendDM(stop.get_token(), "dev-1", "sso-1", payload);
    ASSERT_FALSE(got);
    ASSERT_NE(got.Detail(), nullptr);
    EXPECT_EQ(got.Detail()->StatusCode, f.status);
    EXPECT_EQ(got.Detail()->Message, f.message);
    // The manager's text is the status and the picked message, for example "403: e". With an empty
    // message the colon and the space remain, as in "200: ".
    EXPECT_EQ(got.Err().Text(), std::to_string(f.status) + ": " + f.message);
    EXPECT_TRUE(logged("failed to send cloud DM, response code = " + std::to_string(f.status) +
                       ", err: " + f.message + "\n"));
  }
  EXPECT_TRUE(logged("failed to parse cloud DM response, response code 502: "));
  EXPECT_TRUE(logged("cloud DM request failed, response code 400"));
  EXPECT_TRUE(logged("unrecognized velmo error response, decode error: "));
  EXPECT_TRUE(logged(", body: bad gateway\n"));

  // Failures before any answer come back as they are.
  stop.request_stop();
  auto stopped = cloud.SendDM(stop.get_token(), "dev-1", "sso-1", payload);
  ASSERT_FALSE(stopped);
  // The absence of a detail tells a caller that no answer arrived, so there is no status code to
  // report. The cause can still be recognised through Is.
  EXPECT_EQ(stopped.Detail(), nullptr);
  EXPECT_TRUE(Is(stopped.Err(), toolkit::http::ErrAborted));
  EXPECT_TRUE(
      stopped.Err().Text().starts_with("failed to send cloud DM request, send req failed: "))
      << stopped.Err().Text();
  EXPECT_TRUE(
      logged("failed to send cloud DM: failed to send cloud DM request, send req failed: "));
  // The host contains a path, so it is rejected while the request is being prepared. The client is
  // never connected, as nothing gets as far as the network.
  auto bad_host = newVelmo("127.0.0.1:1/elsewhere");
  Calls elsewhere(*bad_host);
  EXPECT_EQ(elsewhere.SendCloudDM({}, "dev-1", "sso-1", payload).Err().Text(),
            "failed to send cloud DM request, prepare req failed: invalid velmo host "
            "\"127.0.0.1:1/elsewhere\"");

  // Direct messages relayed to the application.
  DMReply none = cloud.RequestDM({}, "{}");
  // Without a listener the caller gets a complete reply, a 404 with an empty text, and the reason
  // stands in its error field.
  EXPECT_EQ(none.StatusCode, 404);
  EXPECT_EQ(none.Text, "");
  EXPECT_EQ(none.Err.Text(), "no DM listener registered");
  cloud.RegisterDM(std::make_shared<EchoListener>());
  // After registration the listener's status and text come back unchanged.
  DMReply echoed = cloud.RequestDM({}, "hello");
  EXPECT_EQ(echoed.StatusCode, 202);
  EXPECT_EQ(echoed.Text, "got hello");
  EXPECT_FALSE(echoed.Err);
}

TEST_F(CallsTest, CloudConsoleListIsNormalised) {
  CloudAPIManager cloud(*calls_, logger("cloudAPIManager"));

  // The core's own entry, connected with its application "ok", comes back as it is.
  auto own = cloud.GetConsoleList({}, "sso/1 x");
  ASSERT_TRUE(own) << own.Err().Text();
  ASSERT_EQ(own.Value().size(), 1u);
  // The expected id is read from the simulator instead of being written here, because it belongs
  // to the core's own entry.
  const Json listed = sim_.ControlJson("GET", "/console-list")["consoles"][0];
  EXPECT_EQ(own.Value()[0].DeviceID, listed["deviceId"]);
  EXPECT_EQ(own.Value()[0].ConsoleState, "connected");
  EXPECT_EQ(own.Value()[0].Applications,
            (std::vector<Application>{{"tavri-play", "0.1.0", "ok", "running"}}));
  // The SSO id is one escaped path segment.
  EXPECT_EQ(sim_.ControlJson("GET", "/http-requests").back()["target"],
            "/api/cloud/console/list/sso%2F1%20x");
  EXPECT_TRUE(logged("Send console list request successfully"));
  // The log shows the id as it was given; the escaped form is used for the request path alone.
  EXPECT_TRUE(logged("get console list by user sso id sso/1 x successfully"));

  // The reply mixes key spellings, missing fields, a null list and an unknown key to show what the
  // decoder tolerates. The offline console and the application in error are there for the renaming
  // checked below.
  sim_.ControlJson("PUT", "/console-list", R"({"status": 200, "consoles": [
    {"DEVICEID": "a", "consoleState": "offline", "IP": "10.0.0.2",
     "applications": [{"name": "x", "status": "error", "state": "stopped"}, {"Name": "y", "Status": "ok"}],
     "userPermissions": {"play": ["read"]}},
    {"deviceId": "b", "consoleState": "connected", "applications": null, "extra": 1}]})");
  auto mixed = cloud.GetConsoleList({}, "sso-1");
  ASSERT_TRUE(mixed) << mixed.Err().Text();
  ConsoleInfo a, b;
  a.DeviceID = "a";
  // Two values are translated: a console reported as offline becomes disconnected, and an
  // application whose status is error becomes offline. The values connected and ok pass through,
  // and a missing version or state stays empty.
  a.ConsoleState = "disconnected";
  a.IP = "10.0.0.2";
  a.Applications = {{"x", "", "offline", "stopped"}, {"y", "", "ok", ""}};
  a.UserPermissions = {{"play", {"read"}}};
  b.DeviceID = "b";
  b.ConsoleState = "connected";
  // The consoles keep the order of the reply. For the second one, null applications count as an
  // empty list and the unknown key is ignored.
  EXPECT_EQ(mixed.Value(), (std::vector<ConsoleInfo>{a, b}));

  // Refusals by the core and unreadable answers are told apart by the detail, which is present for
  // the 404 alone. The decode errors name the place: an empty name is the top of the document,
  // otherwise it is the field that has the wrong kind.
  const struct {
    const char* reply;
    int status;  // 0: not a CloudError
    std::string text;
  } failures[] = {
      {R"({"status": 404, "error": {"message": "console not found"}})", 404,
       "404: console not found"},
      {R"({"status": 200, "raw": "{\"not\": \"a list\"}"})", 0,
       "'' expected type 'slice', got 'object'"},
      {R"({"status": 200, "raw": "[{\"consoleName\": 5}]"})", 0,
       "'ConsoleName' expected type 'string', got 'number'"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.reply);
    sim_.ControlJson("PUT", "/console-list", f.reply);
    auto got = cloud.GetConsoleList({}, "sso-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Detail() != nullptr, f.status != 0);
    EXPECT_EQ(got.Err().Text(), f.text);
  }
  EXPECT_TRUE(logged("console list request failed, response code 404"));
  EXPECT_TRUE(logged("failed to get console list, response code = 404, err: console not found"));
  EXPECT_TRUE(
      logged("failed to decode console list response: '' expected type 'slice', got 'object'"));
}

TEST_F(CallsTest, MessageBoxEvents) {
  MessageBoxManager box(*calls_, logger("MessageBoxManager"));
  MessageBoxEvent event("DEVICE_ADOPTED", wire::Json{{"id", "dev-1"}});
  // The data is attached after construction and must be sent next to the id given to the
  // constructor, not in its place.
  event.SetData(wire::Json{{"name", "Kitchen"}});
  ASSERT_FALSE(box.SendEvent(event));
  EXPECT_EQ(sim_.ControlJson("GET", "/messages"),
            Json::parse(R"([{"id": "dev-1", "data": {"name": "Kitchen"}}])"));
  const Json sent = sim_.ControlJson("GET", "/http-requests").back();
  EXPECT_EQ(sent["target"], "/mb/pub");
  // The logged payload has data before id although the id was set first, since the keys are
  // written in sorted order. The event's name is not part of the payload and appears in the text
  // around it.
  EXPECT_TRUE(
      logged("Send event(DEVICE_ADOPTED) with payload: "
             "{\"data\":{\"name\":\"Kitchen\"},\"id\":\"dev-1\"}"));
  EXPECT_TRUE(logged("Send message box event successfully: DEVICE_ADOPTED"));

  sim_.ControlJson("PUT", "/message-box", R"({"status": 500, "raw": "broker down"})");
  // The same event can be sent again after a success. A body that is not JSON is used as the
  // reason as it stands, after the status code.
  EXPECT_EQ(box.SendEvent(event).Text(),
            "failed to send message box event, response code = 500, err: broker down");
}

}  // namespace
}  // namespace tavri::framework::console
