// Text-to-speech against real peers on loopback: console-sim answers the
// cloud status, two speech-sim instances play the production and staging
// speech hosts over verified TLS. Covered: the cache (one call per text, the
// CRC-32 name), the host chosen by env, failures that leave no file, the
// hash record that makes a CRC-32 collision regenerate, and the device token
// never reaching the log.
#include "business/audio/tts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/console_sim.hpp"
#include "support/pipe.hpp"
#include "support/tempdir.hpp"
#include "toolkit/crypto/digest.hpp"
#include "toolkit/http/client.hpp"

namespace tavri::business::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Shell;
using testing::TempDir;

// Gives the digest in the form used by the cache record and by the simulator's replies, so the
// three can be compared as strings. The result is dereferenced unchecked, on the premise that
// SHA-256 is available.
std::string sha256Hex(const std::string& data) {
  return toolkit::crypto::Hex(*toolkit::crypto::Digest(EVP_sha256(), data));
}

// Every file of `dir` (temporary ones included), sorted.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Looks at the folder itself, not below it. With the error_code a folder that was never created
  // gives an empty list, which the failure tests rely on when a call stops before making it.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
class Certs {
 public:
  Certs() {
    const std::string cmd =
        "cd '" + dir_.Path().string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "ca.key -out ca.pem -days 2 -subj /CN=speech-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=speech-sim >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext >/dev/null 2>&1 && echo made";
    made = Shell(cmd).find("made") != std::string::npos;
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  bool made = false;

 private:
  // The certificates go away with this object, so it has to outlive the simulators and services
  // that were given paths into it.
  TempDir dir_;
};

// speech-sim requiring the device id and token (given in a file).
class SpeechSim {
 public:
  SpeechSim(const Certs& certs, const std::string& device_id, const std::string& token_file) {
    // The device id and the token file are what the simulator checks requests against; its log
    // reports the outcome as deviceIdOk and tokenOk.
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{std::string(TAVRI_SOURCE_DIR) + "/tools/speech-sim/speech-sim",
                                 "--cert", certs / "server.pem", "--key", certs / "server.key",
                                 "--device-id", device_id, "--token-file", token_file});
    // speech-sim: ready port=P control=C
    std::istringstream ready(child_->Line());
    // Takes the key=value words in any order and skips the rest: from "speech-sim: ready port=5001
    // control=5002" it keeps 5001 and 5002. If the simulator did not start, both stay empty, and
    // SetUp turns that into a readable failure.
    for (std::string word; ready >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      if (word.substr(0, eq) == "port") port = word.substr(eq + 1);
      if (word.substr(0, eq) == "control") control = word.substr(eq + 1);
    }
  }
  // Talks to the control port through curl, not through the HTTP client under test, so a fault in
  // that client cannot hide itself here. The body is put between single quotes for the shell and
  // so must not contain one.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body = "") const {
    std::string cmd = "curl -s -X " + method + " 'http://127.0.0.1:" + control + path + "'";
    if (!body.empty()) cmd += " --data-binary '" + body + "'";
    // With exceptions turned off, an answer that is no JSON becomes a discarded value and does not
    // throw.
    return nlohmann::json::parse(Shell(cmd), nullptr, false);
  }
  nlohmann::json Requests() const { return Control("GET", "/requests"); }
  std::string Host() const { return "127.0.0.1:" + port; }

  std::string port, control;

 private:
  std::unique_ptr<testing::Child> child_;
};

// The peers are shared by the whole suite; each test starts from empty
// request logs, no fault and the console's default cloud status.
class TTSTest : public ::testing::Test {
 protected:
  // The order matters: the simulators need the certificates and the token file, and the token
  // comes from the console, so the console must be up first.
  static void SetUpTestSuite() {
    certs_ = new Certs();
    console_ = new testing::ConsoleSim();
    const auto status = console_->ControlJson("GET", "/cloud-status");
    // If the console did not answer with an object, the id and token become empty strings. That
    // lets the suite reach the checks in SetUp, where the cause is named.
    device_id_ = new std::string(status.is_object() ? status.value("deviceId", "") : "");
    token_ = new std::string(status.is_object() ? status.value("deviceAuth", "") : "");
    token_file_ = new TempDir();
    testing::WriteFile(*token_file_ / "token", *token_ + "\n");
    prod_ = new SpeechSim(*certs_, *device_id_, *token_file_ / "token");
    // Both hosts accept the same identity, so a request sent to the wrong one would succeed too.
    // Only the two request logs tell which host was chosen.
    stg_ = new SpeechSim(*certs_, *device_id_, *token_file_ / "token");
  }
  static void TearDownTestSuite() {
    // The simulators go before the token file and the certificates they were started with.
    delete prod_;
    delete stg_;
    delete token_file_;
    delete console_;
    delete certs_;
    delete device_id_;
    delete token_;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_->made) << "openssl could not make the certificates";
    ASSERT_FALSE(console_->control.empty()) << "console-sim did not start";
    ASSERT_FALSE(prod_->control.empty() || stg_->control.empty()) << "speech-sim did not start";
    // TearDown searches the log for the token. An empty token would be found in any text, and a
    // very short one could turn up by chance.
    ASSERT_GE(token_->size(), 16u);
    // The peers outlive a test, so a fault or request left by an earlier one, even one that
    // stopped at a failed assertion, has to be cleared here.
    for (const SpeechSim* sim : {prod_, stg_}) {
      sim->Control("DELETE", "/requests");
      sim->Control("DELETE", "/fault");
    }
    // Members not named in the body keep their value, so the token stays as it was while env and
    // the device id go back to the defaults.
    console_->Control("PUT", "/cloud-status",
                      "{\"env\": \"prod\", \"deviceId\": \"" + *device_id_ + "\"}");
    // Neither level exists yet; the service has to create both before it can store anything.
    alarm_ = dir_ / "alarm/sounds";  // parents made too
    // Built anew for each test, so a test may change or remove settings without affecting the
    // next. The CA file is needed because the simulators' certificates come from an authority the
    // system does not know.
    config_ = {{"alarm", {{"path", alarm_}}},
               {"velmo", {{"host", "127.0.0.1:" + console_->port}}},
               {"tts", {{"productionHost", prod_->Host()}, {"stagingHost", stg_->Host()}}},
               {"tls", {{"caFile", *certs_ / "ca.pem"}}}};
  }

  void TearDown() override {
    // Whatever happened, the access token never reached a log line.
    EXPECT_EQ(sink_->Text().find(*token_), std::string::npos) << sink_->Text();
  }

  // Makes a new service from config_ as it stands at the call. Two services in one test share only
  // the files on disk, so a cache hit across them shows that the cache lives there and not in
  // memory.
  std::unique_ptr<Service> service(std::chrono::milliseconds timeout = 10s) {
    auto log = testing::MemoryLogger("velmo", sink_);
    return std::make_unique<Service>(log, toolkit::Config(config_),
                                     toolkit::http::HttpClient::New(log, "tavri-play", "test"),
                                     timeout);
  }
  std::string log() const { return sink_->Text(); }
  std::vector<std::string> files() const { return filesIn(alarm_); }
  std::string read(const std::string& name) const {
    return testing::ReadFile(fs::path(alarm_) / name);
  }
  // Asks the simulator for the digest of the audio it makes for a text. The text goes into the URL
  // unescaped, so pass plain words only.
  std::string simAudio(const std::string& text) const {
    const auto audio = prod_->Control("GET", "/audio?text=" + text);
    return audio.value("sha256", "");
  }
  int cloudStatusCalls() const {
    int n = 0;
    for (const auto& r : console_->ControlJson("GET", "/http-requests")) {
      // The comparison adds 1 when it holds and 0 otherwise.
      n += r.value("target", "") == "/api/cloud/status";
    }
    return n;
  }

  // Plain pointers, since SetUpTestSuite makes the objects once the suite starts and
  // TearDownTestSuite must delete them in a chosen order.
  static inline Certs* certs_ = nullptr;
  static inline testing::ConsoleSim* console_ = nullptr;
  static inline SpeechSim* prod_ = nullptr;
  static inline SpeechSim* stg_ = nullptr;
  static inline TempDir* token_file_ = nullptr;
  static inline std::string* device_id_ = nullptr;
  static inline std::string* token_ = nullptr;

  TempDir dir_;
  std::string alarm_;
  nlohmann::json config_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
};

TEST(TTSFileName, IsTheCrc32OfTheTextInEightLowerCaseHexDigits) {
  // python3 -c 'import zlib; print("%08x" % zlib.crc32("...".encode()))'
  const struct {
    // One literal in the table is split before its last letter because a hex escape takes in as
    // many hex digits as follow: \x9f directly before an e would be read as the single escape
    // \x9fe. The empty text has checksum 0, which is still padded to eight digits.
    std::string text, name;
  } cases[] = {
      {"abc", "tts_352441c2.mp3"},
      {"", "tts_00000000.mp3"},
      {"a", "tts_e8b7be43.mp3"},  // leading digits kept
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "tts_fbd37071.mp3"},  // the UTF-8 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(TTSFileName(c.text), c.name) << c.text;
}

TEST_F(TTSTest, SynthesisesOnceAndServesTheSameTextFromTheCache) {
  auto tts = service();
  auto first = tts->GetTTSContent("abc");
  ASSERT_TRUE(first) << first.Err().Text() << "\n" << log();
  EXPECT_EQ(*first, "tts_352441c2.mp3");

  const auto reqs = prod_->Requests();
  // Fatal, because the next line takes the first entry.
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  const auto& r = reqs[0];
  EXPECT_EQ(r["status"], 200);
  // Compared as JSON values, so the order of the members in the request does not matter.
  EXPECT_EQ(
      r["body"],
      nlohmann::json({{"text", "abc"}, {"languageCode", "en-US"}, {"voice", "en-US-Standard-A"}}));
  EXPECT_TRUE(r["deviceIdOk"].get<bool>());
  EXPECT_TRUE(r["tokenOk"].get<bool>());
  // The simulator logs each header as a pair of name and value, so the list has to be searched.
  bool json_type = false;
  for (const auto& h : r["headers"])
    json_type |= h[0] == "Content-Type" && h[1] == "application/json";
  EXPECT_TRUE(json_type) << r["headers"].dump();
  // The file holds exactly the decoded audio the service sent.
  EXPECT_EQ(sha256Hex(read("tts_352441c2.mp3")), r.value("audioSha256", ""));
  // The process mask can only be read by setting it, so it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(alarm_) / "tts_352441c2.mp3").c_str(), &st), 0);
  // The expected mode follows the mask of whoever runs the test: 022 gives 0644, while 077 gives
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // Only the audio and its record: no temporary file is left.
  EXPECT_EQ(files(), (std::vector<std::string>{"tts_352441c2.mp3", "tts_352441c2.mp3.json"}));

  const std::string endpoint = "https://" + prod_->Host() + "/v1/text:synthesize";
  EXPECT_NE(log().find("TTS file not found, generating new file for text (hash: 352441c2): abc"),
            std::string::npos);
  EXPECT_NE(log().find("velmo device auth retrieved: deviceId=" + *device_id_ + ", env=prod"),
            std::string::npos);
  EXPECT_NE(log().find("making TTS API call to " + endpoint + " for text: abc"), std::string::npos);
  EXPECT_NE(log().find("TTS audio file saved: " + (fs::path(alarm_) / "tts_352441c2.mp3").string()),
            std::string::npos);

  // The first call has already asked the console, so the check is that this count does not grow,
  // not that it is zero.
  const int status_calls = cloudStatusCalls();
  auto second = tts->GetTTSContent("abc");
  ASSERT_TRUE(second) << second.Err().Text();
  EXPECT_EQ(*second, "tts_352441c2.mp3");
  // Still the one request from before: the second answer came from the file.
  EXPECT_EQ(prod_->Requests().size(), 1u);
  EXPECT_EQ(cloudStatusCalls(), status_calls) << "a cached text needs no cloud identity";
  EXPECT_NE(log().find("TTS file already exists, using cached file: tts_352441c2.mp3"),
            std::string::npos);
}

TEST_F(TTSTest, EnvStgSelectsTheStagingHostAnythingElseProduction) {
  const struct {
    nlohmann::json env;  // null: the member is removed
    bool staging;
  } cases[] = {{"stg", true},  {"prod", false},    {"", false},
               {"STG", false}, {"staging", false}, {nullptr, false}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.dump());
    // Changes env alone. The device id keeps its value, or the simulator would turn the request
    // down and the case would fail for the wrong reason.
    console_->Control("PUT", "/cloud-status", nlohmann::json({{"env", c.env}}).dump());
    // The logs are not cleared between cases, so each case is measured by how much they grew.
    const auto before_prod = prod_->Requests().size(), before_stg = stg_->Requests().size();
    // The number makes each text new. A repeated text would come from the cache, and neither host
    // would see a request.
    auto got = service()->GetTTSContent("announcement " + std::to_string(i++));
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(stg_->Requests().size() - before_stg, c.staging ? 1u : 0u);
    EXPECT_EQ(prod_->Requests().size() - before_prod, c.staging ? 0u : 1u);
  }
}

TEST_F(TTSTest, FailedSynthesisLeavesNoFileAndTheNextRequestTriesAgain) {
  // The faults strike at different stages: a refused status, audio that cannot be decoded or is
  // empty, and an answer that arrives after 1500 ms when the service waits only 200 ms.
  const struct {
    std::string fault;
    std::chrono::milliseconds timeout;
    std::string want;  // the error text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {R"({"status": 403, "body": "quota exceeded for device"})", 10s,
       "TTS API returned status 403: quota exceeded for device", false},
      {R"({"status": 500, "body": ""})", 10s, "TTS API returned status 500: ", false},
      {R"({"invalidBase64": true})", 10s, "failed to decode audio content: ", true},
      {R"({"emptyAudio": true})", 10s, "failed to decode audio content: ", true},
      {R"({"delayMs": 1500})", 200ms, "failed to make TTS request: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    prod_->Control("PUT", "/fault", c.fault);
    // The same text each time, so a file wrongly kept from one failure would make the next case
    // succeed and be noticed.
    auto got = service(c.timeout)->GetTTSContent("abc");
    ASSERT_FALSE(got);
    if (c.prefix) {
      // rfind with position 0 can match only at the very start, which makes it a prefix test; the
      // rest of the text comes from the decoder or the transfer library.
      EXPECT_EQ(got.Err().Text().rfind(c.want, 0), 0u) << got.Err().Text();
    } else {
      EXPECT_EQ(got.Err().Text(), c.want);
    }
    // Covers the audio, its record and any temporary file.
    EXPECT_EQ(files(), std::vector<std::string>{});
    // Otherwise the fault would still be in force for the successful request after the loop.
    prod_->Control("DELETE", "/fault");
  }
  auto again = service()->GetTTSContent("abc");
  ASSERT_TRUE(again) << again.Err().Text();
  EXPECT_EQ(prod_->Requests().back()["status"], 200);
  EXPECT_EQ(sha256Hex(read("tts_352441c2.mp3")), simAudio("abc"));
}

TEST_F(TTSTest, AFileNotRecordedForThisTextIsGeneratedAgain) {
  // "plumless" and "buckeroo" share the CRC-32 4ddb0c25, so one file name.
  ASSERT_EQ(TTSFileName("plumless"), TTSFileName("buckeroo"));
  const std::string name = TTSFileName("plumless");
  auto tts = service();
  // The request count tells the story: plumless makes it 1, buckeroo finds a record of another
  // text and makes it 2, buckeroo again is served from the file and leaves it at 2, and plumless,
  // now displaced, makes it 3. Each new recording replaces the file, so two colliding texts never
  // share it but do push each other out.
  ASSERT_TRUE(tts->GetTTSContent("plumless"));
  auto other = tts->GetTTSContent("buckeroo");
  ASSERT_TRUE(other) << other.Err().Text();
  EXPECT_EQ(*other, name);
  EXPECT_EQ(prod_->Requests().size(), 2u) << "the colliding text must not get the cached audio";
  EXPECT_EQ(sha256Hex(read(name)), simAudio("buckeroo"));
  ASSERT_TRUE(tts->GetTTSContent("buckeroo"));
  EXPECT_EQ(prod_->Requests().size(), 2u) << "the new owner of the name is cached";
  ASSERT_TRUE(tts->GetTTSContent("plumless"));
  EXPECT_EQ(prod_->Requests().size(), 3u);
  EXPECT_EQ(sha256Hex(read(name)), simAudio("plumless"));

  // Files planted by hand: only audio whose record names this text and this
  // very audio counts as cached.
  const std::string audio = "ID3 planted audio";
  // Each row breaks one condition for a cache hit: the record must exist, parse, carry the digest
  // of this text and carry the digest of this audio.
  const struct {
    const char* what;
    std::string record;  // "": no record file
  } plants[] = {
      {"no record", ""},
      {"record of another text", nlohmann::json({{"textSha256", sha256Hex("another text")},
                                                 {"audioSha256", sha256Hex(audio)}})
                                     .dump()},
      {"record of other audio",
       nlohmann::json({{"textSha256", sha256Hex("abc")}, {"audioSha256", sha256Hex("older audio")}})
           .dump()},
      {"record that is no JSON", "{not json"},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    // Clears what the previous case generated, since that valid pair would count as cached.
    fs::remove_all(alarm_);
    fs::create_directories(alarm_);
    testing::WriteFile(fs::path(alarm_) / "tts_352441c2.mp3", audio);
    if (!p.record.empty()) testing::WriteFile(fs::path(alarm_) / "tts_352441c2.mp3.json", p.record);
    prod_->Control("DELETE", "/requests");
    auto got = service()->GetTTSContent("abc");
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(prod_->Requests().size(), 1u);
    // The planted bytes must be gone, replaced by the audio the simulator made.
    EXPECT_EQ(sha256Hex(read("tts_352441c2.mp3")), simAudio("abc"));
  }
  // The positive control: the same planted audio with a record of this text
  // and this audio is served as it is.
  fs::remove_all(alarm_);
  fs::create_directories(alarm_);
  testing::WriteFile(fs::path(alarm_) / "tts_352441c2.mp3", audio);
  testing::WriteFile(
      fs::path(alarm_) / "tts_352441c2.mp3.json",
      nlohmann::json({{"textSha256", sha256Hex("abc")}, {"audioSha256", sha256Hex(audio)}}).dump());
  prod_->Control("DELETE", "/requests");
  ASSERT_TRUE(service()->GetTTSContent("abc"));
  // Without this check, the cases above would also pass for a service that never used its cache.
  EXPECT_EQ(prod_->Requests().size(), 0u);
  EXPECT_EQ(read("tts_352441c2.mp3"), audio);
}

TEST_F(TTSTest, ConfigurationAndCloudIdentityFailures) {
  // Each row spoils a single setting and leaves the others valid, so the error can only come from
  // that one. The leading words of the message tell which step failed: the identity lookup,
  // building the request or sending it.
  const struct {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string want;  // the error text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"no alarm path", [](nlohmann::json& c) { c["alarm"]["path"] = ""; },
       "alarm.path not configured", false},
      {"no velmo host", [](nlohmann::json& c) { c["velmo"].erase("host"); },
       "failed to get device auth: velmo.host not configured", false},
      {"velmo not listening", [](nlohmann::json& c) { c["velmo"]["host"] = "127.0.0.1:1"; },
       "failed to get device auth: failed to get cloud status: ", true},
      {"velmo answers 404",  // a listener without the endpoint: speech-sim's control port
       [](nlohmann::json& c) { c["velmo"]["host"] = "127.0.0.1:" + prod_->control; },
       "failed to get device auth: cloud status API returned status 404", false},
      {"no production host", [](nlohmann::json& c) { c["tts"].erase("productionHost"); },
       "failed to create TTS request: tts.productionHost not configured", false},
      // Verification is never off: without the test CA the system store
      // does not know the simulator's certificate.
      {"untrusted certificate", [](nlohmann::json& c) { c["tls"]["caFile"] = ""; },
       "failed to make TTS request: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of the whole configuration, because a change may also remove a member.
    const nlohmann::json saved = config_;
    c.change(config_);
    auto got = service()->GetTTSContent("abc");
    // Put back before the assertions, so the next case starts from valid settings whatever this
    // one returned.
    config_ = saved;
    ASSERT_FALSE(got);
    if (c.prefix) {
      EXPECT_EQ(got.Err().Text().rfind(c.want, 0), 0u) << got.Err().Text();
    } else {
      EXPECT_EQ(got.Err().Text(), c.want);
    }
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
  // Holds for the untrusted certificate too: the TLS handshake fails first, so neither the text
  // nor the token is sent.
  EXPECT_EQ(prod_->Requests().size(), 0u);
}

TEST_F(TTSTest, DeviceAuthReadsTheThreeMembersAndTreatsOtherTypesAsEmpty) {
  auto tts = service();
  auto auth = tts->GetDeviceAuth();
  ASSERT_TRUE(auth) << auth.Err().Text();
  EXPECT_EQ(auth->device_id, *device_id_);
  EXPECT_EQ(auth->access_token, *token_);
  EXPECT_EQ(auth->env, "prod");

  // A number and an array stand where strings are expected. The token is not named, so it keeps
  // its value and shows that one bad member does not spoil the others.
  console_->Control("PUT", "/cloud-status", R"({"deviceId": 42, "env": ["stg"]})");
  // The same service object sees the new values, so the identity is asked for on each call and not
  // remembered.
  auth = tts->GetDeviceAuth();
  ASSERT_TRUE(auth) << auth.Err().Text();
  // A wrong type is not an error: the call succeeds with an empty member, and 42 is not turned
  // into the text "42".
  EXPECT_EQ(auth->device_id, "");
  EXPECT_EQ(auth->env, "");
  EXPECT_EQ(auth->access_token, *token_);
  EXPECT_NE(log().find("velmo device auth retrieved: deviceId=, env="), std::string::npos);
}

}  // namespace
}  // namespace tavri::business::audio
