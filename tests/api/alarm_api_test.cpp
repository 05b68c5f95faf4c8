// The alarm manager and talk-PA routes over the real device core and
// device-sim devices: answers, messages, retry schedules and file imports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "../business/audio/alarm_fixture.hpp"
#include "api/alarm_handlers.hpp"
#include "api/stream_handlers.hpp"
#include "toolkit/http/router.hpp"

namespace tavri::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace device = business::device;
using business::audio::testing::kApiPort;

// A static file server on loopback (python3's), for URL downloads.
class FileServer {
 public:
  // Starts the server and learns its port from the first line it prints. Line() has to return that
  // line before the port is known, so a constructed server has already announced itself. If the
  // text does not match, the port stays empty, and the caller has to check for that before
  // building URLs.
  explicit FileServer(const std::filesystem::path& dir) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The -u switch
    // turns off Python's output buffering; without it the banner could sit in the child's buffer
    // while the test waits for it.
    child_ = std::make_unique<tavri::testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                 "127.0.0.1", "--directory", dir.string()});
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    const std::string line = child_->Line();
    // The marker " port " is six characters long, so the digits start at at + 6 and end at the
    // next space. With port 8123 the marker is found at 25, the digits start at 31, the space is
    // at 35, and 35 - 25 - 6 gives a length of 4.
    const auto at = line.find(" port ");
    if (at != std::string::npos) port = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
  }
  // The path has to bring its own leading slash, since nothing is put between the port and the
  // path.
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
  std::string port;

 private:
  std::unique_ptr<tavri::testing::Child> child_;
};

// Fixture that sends requests through the real route tables while keeping the device core, agent
// and simulated devices alive between them. Handlers and router are built anew for each request,
// so a test can change the configuration or the speech service from one call to the next. Retry
// pauses are recorded instead of waited for, which lets tests check the schedule without taking
// that time.
class AlarmAPITest : public business::audio::testing::AlarmFixture {
 protected:
  void SetUp() override {
    AlarmFixture::SetUp();
    // A skip or fatal assertion in the base SetUp only returns from that function, so without this
    // check the code below would go on with a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    agent_ = Agent();
    // Default configuration for serve(). Tests that need a missing setting pass another root,
    // either a changed copy or an empty object.
    root_ =
        Json{{"alarm", {{"path", alarm_.Path().string()}, {"importDir", import_.Path().string()}}},
             {"firmware", {{"port", kApiPort}}},
             {"talkpa", {{"port", 9000}}}};
  }

  // The callbacks hold a pointer to the fixture. That is sound here because the handlers using
  // them are locals of serve() and are gone before the fixture is.
  alarm::HandlerOptions alarmOptions() {
    alarm::HandlerOptions o;
    // Returns at once after noting the requested pause. The lock allows the hook to be called from
    // several threads while devices are handled side by side.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    // A fixed clock, so nothing the handlers derive from the time varies between runs.
    o.now_unix = [] { return std::int64_t{1700000000}; };
    return o;
  }
  // Returns a sorted copy, so an expectation such as {2s, 4s} states which pauses were requested,
  // not the order or the device they belonged to.
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    auto s = sleeps_;
    std::sort(s.begin(), s.end());
    return s;
  }

  // The raw text is kept next to the parsed body because this Json type sorts its keys; checks on
  // key order or on null against an empty list compare the text.
  struct Answer {
    int status = 0;
    Json body;
    std::string text;
  };
  // Serves one request through the alarm and talk-PA routes.
  Answer serve(const std::string& method, const std::string& target, const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               Json root = nullptr) {
    // Only a null root selects the default. An empty object is not null, so passing Json::object()
    // really does run the handlers with nothing configured.
    if (root.is_null()) root = root_;
    // The speech service is passed as a null pointer until a test fills tts_, so most tests run
    // without one.
    alarm::Handlers ah(resp_, *core_, toolkit::Config(root), tts_ ? tts_.get() : nullptr, *agent_,
                       http_, alarmOptions());
    stream::HandlerOptions so;
    // Both handler sets record into the same list, so sleeps() covers talk-PA calls as well as
    // alarm calls.
    so.sleep = alarmOptions().sleep;
    stream::Handlers sh(resp_, *core_, toolkit::Config(root), http_, so);
    toolkit::http::Router router("", nullptr);
    // The route tables start at "/v1"; the "/api" prefix comes from this subrouter, which is why
    // test targets carry both.
    auto& api = router.SubRouter("/api");
    for (auto& r : AlarmRoutes(resp_, ah)) api.Handle(r.method, r.path, r.handler);
    for (auto& r : StreamRoutes(resp_, sh)) api.Handle(r.method, r.path, r.handler);
    toolkit::http::Request req;
    req.method = method;
    req.target = target;
    // Splits the target by hand, as no HTTP parser runs here:
    // "/api/v1/am/actionDevices?type=SPEAKER" gives that path and the query "type=SPEAKER".
    // Without a question mark find returns npos, and substr(0, npos) keeps the whole target.
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.body = body;
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    toolkit::http::Response resp;
    router.Serve(req, resp);
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // test fails on its own expectation and can still print the text.
    return {resp.status, Json::parse(resp.body, nullptr, false), resp.body};
  }
  // The action name travels in the x-action-id header, not in the path or the body.
  Answer action(const std::string& id, const Json& body) {
    return serve("POST", "/api/v1/am/action", body.dump(), {{"x-action-id", id}});
  }

  tavri::testing::TempDir import_;
  toolkit::http::RespLogger resp_{tavri::testing::MemoryLogger("http", sink_)};
  std::unique_ptr<business::audio::AlarmAgent> agent_;
  std::unique_ptr<business::audio::testing::FileTTS> tts_;
  Json root_;
  // Guards sleeps_ while a request is running. Tests clear the list directly, between requests.
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Only reads the route tables and serves nothing, so the handlers can do without the recording
// options. The order of rows is part of the expectation.
TEST_F(AlarmAPITest, RoutesInTableOrder) {
  alarm::Handlers ah(resp_, *core_, toolkit::Config(root_), nullptr, *agent_, http_);
  stream::Handlers sh(resp_, *core_, toolkit::Config(root_), http_);
  std::vector<std::string> rows;
  for (const auto& r : AlarmRoutes(resp_, ah)) rows.push_back(r.method + " " + r.path);
  for (const auto& r : StreamRoutes(resp_, sh)) rows.push_back(r.method + " " + r.path);
  EXPECT_EQ(rows, (std::vector<std::string>{"POST /v1/am/action", "GET /v1/am/actionDevices",
                                            "GET /v1/am/audioFileList", "POST /v1/am/audioFiles",
                                            "POST /v1/am/playAudio", "POST /v1/stream/talk-pa"}));
}

// Each request breaks one rule: no header, an action in the wrong case, then a good action with a
// cut-off body. "notify" is refused although "NOTIFY" is known, so action names are matched with
// their case.
TEST_F(AlarmAPITest, ActionRefusals) {
  auto a = serve("POST", "/api/v1/am/action", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["err"]["metadata"]["error"], "missing x-action-id header");
  a = action("notify", Json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["err"]["metadata"]["error"], "unknown action: notify");
  a = serve("POST", "/api/v1/am/action", "{", {{"x-action-id", "NOTIFY"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body["err"]["metadata"]["error"].get<std::string>(),
              StartsWith("invalid request body: "));
}

// These two actions answer with a message and send nothing to the device. The target "x" is no
// device ID and is still echoed, which shows that targets are not looked up here.
TEST_F(AlarmAPITest, NotifyAndVolumeTouchNoDevice) {
  const std::string id = StoreAt("Hall", sim_->ips[0]).ID;
  struct Case {
    std::string action;
    Json data;
    std::string message;
  } cases[] = {
      {"NOTIFY", nullptr, "Sending notification to devices [" + id + ", x]"},
      {"SYSTEM_VOLUME",
       {{"volume", 42.9}},
       "Setting system volume to 42 on devices [" + id + ", x]"},
      {"SYSTEM_VOLUME",
       {{"volume", "42"}},
       "Setting system volume to 50 on devices [" + id + ", x]"},
      {"SYSTEM_VOLUME", nullptr, "Setting system volume to 50 on devices [" + id + ", x]"},
  };
  // The volume cases pin the conversion: 42.9 is cut to 42, while the string "42" and a missing
  // data object both give the default of 50.
  for (const auto& c : cases) {
    Json body{{"target_ids", {id, "x"}}, {"events", Json::array()}};
    // A null case leaves the data key out altogether instead of sending it as null.
    if (!c.data.is_null()) body["data"] = c.data;
    auto a = action(c.action, body);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["type"], "single");
    EXPECT_EQ(a.body["data"]["success"], true);
    EXPECT_EQ(a.body["data"]["message"], c.message);
  }
  EXPECT_TRUE(sim_->Requests(0).empty());
}

// Covers the choice of file (default, named, spoken) and that the file reaches the device before
// it is played.
TEST_F(AlarmAPITest, PlaybackSyncsThenPlays) {
  WriteAlarm("Default.mp3", "default");
  WriteAlarm("siren.mp3", "siren");
  // One device is stored and the other merely discovered; both have to be accepted as playback
  // targets.
  const auto hall = StoreAt("Hall", sim_->ips[0]);
  const auto yard = DiscoverAt("Yard", sim_->ips[1]);

  auto a = action("AUDIO_PLAYBACK", Json{{"target_ids", {hall.ID, yard.ID}}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["data"]["message"], "Audio playback triggered on 2/2 devices [" + hall.ID +
                                           ", " + yard.ID + "] using file: Default.mp3");
  for (int i : {0, 1}) {
    // The request names neither a file nor a count, so the device is told to play Default.mp3
    // once.
    EXPECT_EQ(
        sim_->View(i)["alarm"],
        (Json{{"enable", true}, {"filename", "Default.mp3"}, {"repeat", 1}, {"type", "mp3"}}));
    // Just the chosen file is copied; siren.mp3 stays behind although it lies in the same alarm
    // directory.
    EXPECT_EQ(sim_->Files(i), (std::vector<std::string>{"Default.mp3"}));
  }

  // Speech that cannot be made falls back to the named file.
  tts_ = std::make_unique<business::audio::testing::FileTTS>(alarm_.Path());
  // With both fields given, speech is tried first. Its failure is logged and the request still
  // succeeds with the file in "audio".
  tts_->fail = true;
  a = action("AUDIO_PLAYBACK",
             Json{{"target_ids", {hall.ID}}, {"data", {{"audio", "siren.mp3"}, {"tts", "abc"}}}});
  EXPECT_EQ(a.body["data"]["message"],
            "Audio playback triggered on 1/1 devices [" + hall.ID + "] using file: siren.mp3");
  EXPECT_THAT(Log(), HasSubstr("tts field received (hash: 352441c2): abc"));
  EXPECT_THAT(Log(), HasSubstr("failed to generate TTS content: speech service unavailable"));

  tts_->fail = false;
  // No "audio" is given this time, so the name in the answer can come only from the generated
  // speech file.
  a = action("AUDIO_PLAYBACK",
             Json{{"target_ids", {hall.ID}}, {"data", {{"tts", "Fire in hall"}}}});
  EXPECT_EQ(a.body["data"]["message"],
            "Audio playback triggered on 1/1 devices [" + hall.ID + "] using file: tts_test.mp3");
  EXPECT_EQ(sim_->View(0)["alarm"]["filename"], "tts_test.mp3");
  // Nothing had to be tried again on the device side, and the failed speech request caused no
  // pause either.
  EXPECT_TRUE(sleeps().empty());
}

// Separates two retry schedules: a device call that fails pauses 2 s and 4 s, a failed address
// lookup pauses 1 s and 2 s. Both allow three attempts, hence two pauses.
TEST_F(AlarmAPITest, StopRetriesThenReportsFailure) {
  const auto hall = StoreAt("Hall", sim_->ips[0]);
  // Two scripted failures use up the first two attempts, so the third one succeeds and the answer
  // counts the device as 1/1.
  sim_->Script(0, R"({"api": {"alarm-manager": {"status": 500, "times": 2}}})");
  auto a = action("AUDIO_STOP", Json{{"target_ids", {hall.ID}}});
  EXPECT_EQ(a.body["data"]["success"], true);
  EXPECT_EQ(a.body["data"]["message"], "Audio stop triggered on 1/1 devices [" + hall.ID + "]");
  EXPECT_EQ(sim_->View(0)["alarm"], (Json{{"enable", false}}));
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_THAT(
      Log(),
      HasSubstr("device API call failed (attempt 2): device API returned status 500, retrying..."));

  // No target succeeds: the answer says so.
  sleeps_.clear();
  // A well-formed ID that is stored nowhere passes the ID check and fails in the lookup, before
  // any device call could be made.
  const std::string ghost = toolkit::NewUUID();
  a = action("AUDIO_STOP", Json{{"target_ids", {ghost}}});
  // The status stays 200 even when no device was reached; callers have to read "success" and the
  // count in the message.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"]["success"], false);
  EXPECT_EQ(a.body["data"]["message"], "Audio stop triggered on 0/1 devices [" + ghost + "]");
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_THAT(Log(), HasSubstr("device IP lookup failed (attempt 3): device not found or IP not "
                               "available, retrying..."));
  EXPECT_THAT(Log(), HasSubstr("failed to stop audio on device " + ghost +
                               ": failed to get device IP after retries: "));

  sleeps_.clear();
  // A malformed ID fails at parsing and leaves its own log line, distinct from the lookup failure
  // above.
  a = action("AUDIO_PLAYBACK", Json{{"target_ids", {"not-a-uuid"}}});
  EXPECT_EQ(a.body["data"]["success"], false);
  EXPECT_THAT(Log(), HasSubstr("invalid device ID not-a-uuid: "));
}

// The devices differ in platform and state so that each filter result has one explanation.
// "fen-spk" is stored in lower case and still counts as a speaker, and Off shares Amp's platform
// but is left out because it is disconnected.
TEST_F(AlarmAPITest, ActionDevicesByType) {
  const auto amp = StoreAt("Amp", "127.0.0.2", device::kConnected, "FEN-AMP");
  const auto port = StoreAt("Port", "127.0.0.3", device::kConnected, "TPL-PORT");
  const auto spk = StoreAt("Spk", "127.0.0.4", device::kConnected, "fen-spk");
  StoreAt("Off", "127.0.0.5", device::kDisconnected, "FEN-AMP");
  // Keeps the answer's order, so the comparisons below check the sequence as well as the members.
  auto ids = [](const Json& arr) {
    std::vector<std::string> out;
    for (const auto& r : arr) out.push_back(r["value"]);
    return out;
  };
  auto a = serve("GET", "/api/v1/am/actionDevices");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(ids(a.body), (std::vector<std::string>{amp.ID, port.ID}));
  // Looks at the raw text because the parsed object has lost the key order; "value" must be
  // written first.
  EXPECT_EQ(a.text.substr(0, 11), "[{\"value\":\"");
  EXPECT_EQ(a.body[0]["label"], "Amp");
  EXPECT_EQ(a.body[0]["image"], (Json{{"type", "uic"}, {"value", "PlaybackIcon"}}));
  EXPECT_EQ(ids(serve("GET", "/api/v1/am/actionDevices?type=SPEAKER").body),
            (std::vector<std::string>{spk.ID}));
  EXPECT_EQ(ids(serve("GET", "/api/v1/am/actionDevices?type=DRIVEBOX").body),
            (std::vector<std::string>{amp.ID}));
  // The type is matched with its case, unlike the stored platform. An unknown type gives an empty
  // list, not an error.
  EXPECT_EQ(serve("GET", "/api/v1/am/actionDevices?type=speaker").text, "[]");
}

TEST_F(AlarmAPITest, AudioFileList) {
  auto a = serve("GET", "/api/v1/am/audioFileList");
  EXPECT_EQ(a.status, 200);
  // With no audio files the list is null, not [], which only the text shows directly.
  EXPECT_EQ(a.text, R"({"audioFiles":null})");
  WriteAlarm("b.WAV", "");
  // Subdirectories are searched but the answer holds bare file names. The order follows the
  // relative path: "a/z.ogg" comes before "b.WAV", so z.ogg is listed first.
  WriteAlarm("a/z.ogg", "");
  WriteAlarm("notes.txt", "");
  WriteAlarm("c.mp3", "");
  a = serve("GET", "/api/v1/am/audioFileList");
  EXPECT_EQ(a.body, (Json{{"audioFiles", {"z.ogg", "b.WAV", "c.mp3"}}}));
  a = serve("GET", "/api/v1/am/audioFileList", "", {}, Json::object());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["err"]["metadata"]["error"], "alarm path not configured");
}

// Walks through the three outcomes: 200 when every file succeeds, 207 when some do, 500 when none
// does. Requests that cannot be processed at all get 400, or 500 if the alarm path is not set.
TEST_F(AlarmAPITest, UploadAudioFiles) {
  tavri::testing::TempDir web;
  // An existing directory makes the server answer "/alarms/" with a listing page, giving a
  // successful download whose URL ends in a slash.
  std::filesystem::create_directories(web.Path() / "alarms");
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the server is asked for them.
  std::ofstream(web / "bell.mp3") << "bell-bytes";
  FileServer server(web.Path());
  ASSERT_FALSE(server.port.empty());
  std::ofstream(import_ / "gong.mp3") << "gong";
  std::ofstream(import_ / "notes.txt") << "text";
  WriteAlarm("kept.mp3", "kept-bytes");
  tavri::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "secret.mp3") << "x";

  auto upload = [this](const Json& body, Json root = nullptr) {
    return serve("POST", "/api/v1/am/audioFiles", body.dump(), {}, root);
  };
  // One good URL, one missing local path: partial success.
  auto a =
      upload(Json{{"urls", {server.URL("/bell.mp3")}}, {"localPaths", {import_ / "absent.mp3"}}});
  EXPECT_EQ(a.status, 207) << a.text;
  // Failures are reported by file name only, without the directory or the URL.
  EXPECT_EQ(a.body["failedFiles"], Json::array({"absent.mp3"}));
  EXPECT_EQ(a.body["message"], "Processed 2 files: 1 successful, 1 failed. Downloaded: [bell.mp3]");
  EXPECT_EQ(tavri::testing::ReadFile(alarm_.Path() / "bell.mp3"), "bell-bytes");
  // Masking with perms::all leaves the nine read, write and execute bits, which must be exactly
  // 0644.
  EXPECT_EQ(std::filesystem::status(alarm_.Path() / "bell.mp3").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A URL ending in "/" names its last segment; imports from the import
  // directory and the alarm directory itself (left whole).
  a = upload(Json{{"urls", {server.URL("/alarms/")}},
                  {"localPaths", {import_ / "gong.mp3", alarm_ / "kept.mp3"}}});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["failedFiles"], Json::array());
  EXPECT_EQ(a.body["message"],
            "Processed 3 files: 3 successful, 0 failed. Downloaded: [alarms]. Copied: [gong.mp3, "
            "kept.mp3]");
  EXPECT_TRUE(std::filesystem::exists(alarm_.Path() / "alarms"));
  EXPECT_EQ(tavri::testing::ReadFile(alarm_.Path() / "gong.mp3"), "gong");
  // Source and destination are the same file here. Opening it for writing as a copy target would
  // have emptied it, so its content is checked and not just its existence.
  EXPECT_EQ(tavri::testing::ReadFile(alarm_.Path() / "kept.mp3"), "kept-bytes");

  // Refused: a missing page, a non-HTTP URL, files outside both
  // directories or without an audio extension.
  a = upload(
      Json{{"urls", {server.URL("/nothing.mp3"), "file:///etc/passwd"}},
           {"localPaths", {elsewhere / "secret.mp3", import_ / "notes.txt", "/etc/passwd"}}});
  EXPECT_EQ(a.status, 500);
  // URLs come first, then local paths, each in request order. Names are not merged: "passwd"
  // appears once for the file URL and once for the local path.
  EXPECT_EQ(a.body["failedFiles"],
            Json::array({"nothing.mp3", "passwd", "secret.mp3", "notes.txt", "passwd"}));
  EXPECT_EQ(a.body["message"], "Processed 5 files: 0 successful, 5 failed");
  EXPECT_THAT(Log(), HasSubstr("download failed with status: 404"));
  EXPECT_FALSE(std::filesystem::exists(alarm_.Path() / "secret.mp3"));

  a = upload(Json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.text, R"({"message":"at least one URL or localPath is required","failedFiles":[]})");
  // Valid JSON of the wrong kind is refused in the same way as a syntax error.
  a = serve("POST", "/api/v1/am/audioFiles", "[1]");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body["message"].get<std::string>(), StartsWith("invalid request body: "));
  a = upload(Json{{"urls", {server.URL("/bell.mp3")}}}, Json::object());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["message"], "alarm path not configured");
}

// Checks how the requested name becomes a file name, and that a refused request reaches no device.
TEST_F(AlarmAPITest, PlayAudio) {
  WriteAlarm("chime.mp3", "chime");
  // The two names differ only in case, so the test needs a file system that tells them apart.
  WriteAlarm("Chime.MP3", "Chime");
  const auto hall = StoreAt("Hall", sim_->ips[0]);
  auto play = [this](const Json& body) {
    return serve("POST", "/api/v1/am/playAudio", body.dump());
  };

  // Refusals come in two shapes, a bare message or the error envelope. Exactly one of the two
  // strings is filled in per case, and an empty error selects the bare form. ".mp3" is appended to
  // a name without it, so "chime.WAV" is looked up as "chime.WAV.mp3".
  struct Refusal {
    Json body;
    std::string message;  // bare answer
    std::string error;    // or the error envelope
  } refusals[] = {
      {Json{{"targetIDs", {hall.ID}}}, "", "audioFile is required"},
      {Json{{"audioFile", "chime"}}, "", "targetIDs is required"},
      {Json{{"audioFile", "chime"}, {"targetIDs", {hall.ID, "0000"}}}, "invalid target IDs: [0000]",
       ""},
      {Json{{"audioFile", "chime.WAV"}, {"targetIDs", {hall.ID}}},
       "audio file not found in assets: chime.WAV.mp3", ""},
      {Json{{"audioFile", "../chime"}, {"targetIDs", {hall.ID}}},
       "audio file not found in assets: ../chime.mp3", ""},
  };
  for (const auto& r : refusals) {
    auto a = play(r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    if (r.error.empty()) {
      EXPECT_EQ(a.body, (Json{{"message", r.message}})) << r.body;
    } else {
      EXPECT_EQ(a.body["err"]["metadata"]["error"], r.error) << r.body;
    }
  }
  // One bad ID stops the whole request: the case with hall.ID and "0000" did not reach the valid
  // device either.
  EXPECT_TRUE(sim_->Requests(0).empty());

  auto a = play(Json{{"audioFile", "chime"}, {"targetIDs", {hall.ID}}, {"repeatTimes", 3}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, (Json{{"message", "Audio playback triggered on 1/1 devices [" + hall.ID +
                                          "] using file: chime.mp3"}}));
  EXPECT_EQ(sim_->View(0)["alarm"],
            (Json{{"enable", true}, {"filename", "chime.mp3"}, {"repeat", 3}, {"type", "mp3"}}));

  // The ending is recognised in any of the two cases used here, so nothing is appended, and the
  // spelling is kept: Chime.MP3 is played, not chime.mp3. Without repeatTimes the count is 1.
  a = play(Json{{"audioFile", "Chime.MP3"}, {"targetIDs", {hall.ID}}});
  EXPECT_EQ(a.body["message"],
            "Audio playback triggered on 1/1 devices [" + hall.ID + "] using file: Chime.MP3");
  EXPECT_EQ(sim_->View(0)["alarm"]["repeat"], 1);
}

// Each device gets its own result, and the overall status is 200 only if all of them succeeded.
// One failure among two already gives 500, where the file upload answers 207.
TEST_F(AlarmAPITest, TalkPA) {
  const auto hall = StoreAt("Hall", sim_->ips[0]);
  const auto yard = StoreAt("Yard", sim_->ips[1]);
  auto talk = [this](const Json& body, Json root = nullptr) {
    return serve("POST", "/api/v1/stream/talk-pa", body.dump(), {}, root);
  };

  auto a = talk(Json{{"enable", true}, {"deviceIDs", Json::array()}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["err"]["msg"], "Bad Request");

  // An answer of 204 without content has to count as success, just like the unscripted answer of
  // the second device.
  sim_->Script(0, R"({"api": {"talk-pa": 204}})");
  a = talk(Json{{"enable", true}, {"deviceIDs", {hall.ID, yard.ID}}});
  EXPECT_EQ(a.status, 200) << a.text;
  // Compared as text to pin the key order and the order of results, which follows the request.
  EXPECT_EQ(a.text,
            R"({"message":"Talk-PA enabled successfully on all 2 devices","port":9000,"results":[)"
            R"({"deviceID":")" +
                hall.ID +
                R"(","success":true,"message":"Talk-PA enabled successfully"},)"
                R"({"deviceID":")" +
                yard.ID + R"(","success":true,"message":"Talk-PA enabled successfully"}]})");
  // Device 1 has no script at this point, so its state shows what it was really told, including
  // the port from the configuration.
  EXPECT_EQ(sim_->View(1)["talkPa"], (Json{{"enable", true}, {"port", 9000}}));

  // This script has no "times" limit, and all three attempts receive 503.
  sim_->Script(1, R"({"api": {"talk-pa": 503}})");
  a = talk(Json{{"enable", false}, {"deviceIDs", {hall.ID, yard.ID}}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["message"], "Talk-PA disabled on 1/2 devices");
  EXPECT_EQ(a.body["results"][0]["success"], true);
  EXPECT_EQ(a.body["results"][1]["success"], false);
  EXPECT_THAT(a.body["results"][1]["message"].get<std::string>(),
              StartsWith("Failed to disable Talk-PA: "));
  EXPECT_THAT(a.body["results"][1]["message"].get<std::string>(),
              HasSubstr("device API returned status 503"));
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_EQ(sim_->Requests(1, "talk-pa").size(), 4u);  // one earlier, three now

  sleeps_.clear();
  const std::string ghost = toolkit::NewUUID();
  // An address that cannot be found uses the shorter lookup schedule and never gets as far as the
  // device call.
  a = talk(Json{{"enable", true}, {"deviceIDs", {ghost}}});
  EXPECT_EQ(a.body["message"], "Failed to enable Talk-PA on all 1 devices");
  EXPECT_THAT(a.body["results"][0]["message"].get<std::string>(),
              StartsWith("Failed to enable Talk-PA: failed to get device IP after retries: "));
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));

  // Without a talk-PA port every device fails after three attempts.
  sleeps_.clear();
  // Works on a copy, so root_ keeps its port.
  Json root = root_;
  root.erase("talkpa");
  a = talk(Json{{"enable", true}, {"deviceIDs", {hall.ID}}}, root);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["port"], 0);
  EXPECT_EQ(a.body["message"], "Failed to enable Talk-PA on all 1 devices");
  EXPECT_THAT(a.body["results"][0]["message"].get<std::string>(),
              HasSubstr("talk-PA port not configured"));
  // The pauses are those of the device call, not of the lookup: the missing port is found inside
  // the attempt and is retried like any other failure there.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
}

}  // namespace
}  // namespace tavri::api
