// The firmware manager and liaison against firmware-sim over TLS.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware_sim.hpp"
#include "framework/firmware/manager.hpp"
#include "support/capture.hpp"
#include "toolkit/clock.hpp"

namespace tavri::framework::firmware {
namespace {

using nlohmann::json;
using testing::FirmwareSim;
using Pairs = std::vector<std::vector<std::string>>;

// The size of 2048 is what a comparison later has to report for the release it picks.
json release(const std::string& version, const std::string& created,
             const std::string& channel = "release") {
  return json{{"product", "FEN"},   {"platform", "fen"},  {"version", version},
              {"created", created}, {"channel", channel}, {"size", 2048}};
}

// 2.0.0 was created last, 3.0.0 before it, 1.5.0 first: a constraint that
// admits all three picks 2.0.0.
json defaultReleases() {
  // 9.0.0 is the newest by creation date but sits in the beta channel. It wins only where the
  // query asks for beta and the constraint lets it through. The last entry belongs to another
  // product, which the product filter has to keep out.
  return json::array(
      {release("1.5.0", "2024-01-01T00:00:00Z"), release("3.0.0", "2024-02-01T00:00:00Z"),
       release("2.0.0", "2024-03-01T00:00:00Z"), release("9.0.0", "2024-04-01T00:00:00Z", "beta"),
       json{{"product", "TPL-PORT"}, {"platform", "tpl-port"}, {"version", "7.0.0"}}});
}

// Gives each test its own simulator, clock, log sink and firmware subject. A comparison runs from
// the manager through its liaison to the simulator, and the number of recorded requests then tells
// whether an answer was fetched or came from the cache.
class FirmwareManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<FirmwareSim>(defaultReleases());
    // A skip raised in SetUp also keeps the test body from running, so the tests can rely on a
    // working simulator.
    if (!sim_->Ready()) GTEST_SKIP() << "firmware-sim did not start (python3 and openssl needed)";
  }

  // The settings of a console with SKUs "fen" (constraint as given) and
  // "noconstraint"; the metadata server is the simulator.
  Settings settings(const std::string& constraint = ">=1.5.0, <4.0.0", bool trust = true) {
    Settings s;
    s.manifest = *toolkit::Config::Parse(R"({"name": "tavri-play", "version": "1.2.3"})");
    s.http_public = *toolkit::Config::Parse(R"({"port": 8443})");
    json fw = {{"dir", "/nonexistent"},
               {"metadataHost", sim_->Host()},
               {"downloadHost", sim_->Host()},
               {"sku",
                {{"fen", {{"product", "FEN"}, {"platform", "fen"}, {"constraint", constraint}}},
                 {"noconstraint", {{"product", "FEN"}, {"platform", "fen"}}}}}};
    s.firmware = toolkit::Config(fw);
    // With trust off, ca_file stays unset and nothing in the settings vouches for the certificate
    // authority made for this run.
    if (trust) s.ca_file = sim_->CAFile();
    return s;
  }

  std::unique_ptr<Manager> manager(const Settings& s) {
    ManagerOptions o;
    // The liaison gets a pointer to the fixture's clock, so advancing clock_ in a test ages the
    // cached answers without waiting. The clock must outlive the manager, which it does as a
    // fixture member.
    o.liaison.clock = &clock_;
    // Two hosts on separate /24 networks, in an order that matters: the upgrade URL test expects
    // the first one for a device that is on neither network.
    o.hosts = [] {
      return Result<std::vector<console::Host>>(std::vector<console::Host>{
          {"192.0.2.1", "255.255.255.0"}, {"10.0.0.1", "255.255.255.0"}});
    };
    auto m = std::make_unique<Manager>(testing::MemoryLogger("FirmwareManager", sink_), o);
    // A token set before this call reaches the manager as well as one set later; tests use both
    // orders.
    m->Subscribe(subject_, s);
    return m;
  }

  // The simulator keeps adding to this list until a test sends DELETE /requests, so the counts in
  // a test are running totals.
  std::vector<json> metadataRequests() const { return sim_->Requests("/api/firmware"); }
  std::string logs() const { return sink_->Text(); }
  void setToken(const std::string& token, const std::string& channel = "release") {
    subject_.Update(console::Firmware{token, channel});
  }

  std::unique_ptr<FirmwareSim> sim_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  toolkit::ManualClock clock_;
  toolkit::Subject<console::Firmware> subject_;
};

TEST_F(FirmwareManagerTest, QueryWithoutTokenCarriesNoChannelAndNoAuthorization) {
  auto m = manager(settings());
  auto c = m->Compare("1.9.0", "FEN");
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  const auto reqs = metadataRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as an ordered list of pairs, because "filter" occurs more than once and a map would
  // lose the repeats. The product name "FEN" has found the settings under the key "fen".
  EXPECT_EQ(reqs[0]["query"].get<Pairs>(), (Pairs{{"filter", "eq~~product~~FEN"},
                                                  {"filter", "eq~~platform~~fen"},
                                                  {"limit", "20"},
                                                  {"sort", "-created"}}));
  // Header names are compared without regard to case, so a lower-case "authorization" would be
  // caught too.
  for (const auto& h : reqs[0]["headers"])
    EXPECT_FALSE(toolkit::http::EqualFold(h[0].get<std::string>(), "Authorization"));
  // The agent is the manifest's name and version joined by a slash: "tavri-play" and "1.2.3".
  bool agent = false;
  for (const auto& h : reqs[0]["headers"])
    agent = agent || (h[0] == "User-Agent" && h[1] == "tavri-play/1.2.3");
  EXPECT_TRUE(agent) << reqs[0]["headers"].dump();
  EXPECT_NE(logs().find("querying remote fw server: https://" + sim_->Host() + "/api/firmware?"),
            std::string::npos);
}

TEST_F(FirmwareManagerTest, QueryWithTokenAddsChannelAndBearerAndNeverLogsTheToken) {
  // The last check searches the whole log for this string, so it must be text that nothing else
  // would log.
  const std::string token = "tok-" + std::to_string(::getpid()) + "-secret";
  setToken(token, "beta");
  auto m = manager(settings(">=1.0.0"));
  EXPECT_EQ(m->Firmware().token, token);
  auto c = m->Compare("1.9.0", "fen");
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  EXPECT_EQ(c->latest.Version.String(), "9.0.0");  // the beta channel's release
  const auto reqs = metadataRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"].get<Pairs>(), (Pairs{{"filter", "eq~~product~~FEN"},
                                                  {"filter", "eq~~platform~~fen"},
                                                  {"filter", "eq~~channel~~beta"},
                                                  {"limit", "20"},
                                                  {"sort", "-created"}}));
  std::string auth;
  for (const auto& h : reqs[0]["headers"]) {
    if (h[0] == "Authorization") auth = h[1];
  }
  EXPECT_EQ(auth, "Bearer token:" + token);
  EXPECT_EQ(logs().find(token), std::string::npos);
}

TEST_F(FirmwareManagerTest, NewestCreatedWithinConstraintWins) {
  auto m = manager(settings());
  auto c = m->Compare("1.5.0", "fen");
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  EXPECT_EQ(c->latest.Version.String(), "2.0.0");
  // The name keeps the product directory in front of the file, which is the form the download path
  // is built from.
  EXPECT_EQ(c->latest.Filename, "FEN/fen-2.0.0.bin");
  EXPECT_EQ(c->latest.Product, "FEN");
  // A SHA-256 digest has 32 bytes: 64 hex digits, or 44 base64 characters including the padding.
  EXPECT_EQ(c->latest.Sha256Hex.size(), 64u);
  EXPECT_EQ(c->latest.Sha256Base64.size(), 44u);
  EXPECT_EQ(c->latest.Size, 2048);
  // Exact equality works because the clock stands still between the query and this check.
  EXPECT_EQ(c->latest.QueriedAt, clock_.Now());
}

TEST_F(FirmwareManagerTest, Comparisons) {
  // update says that the device is lower than the latest allowed release. needs says that it also
  // fails the constraint, so in this table needs is never set without update: 3.5.0 fails the
  // constraint but is above 2.0.0, and both stay false.
  struct Case {
    const char* device;
    bool update, needs;
  };
  // Latest allowed: 2.0.0 under ">=1.5.0, <3.0.0".
  const std::vector<Case> cases = {
      {"2.0.0", false, false},  // current
      {"v2.0", false, false},   // the same, written leniently
      {"1.9.9", true, false},   // behind, but allowed
      {"1.5.0", true, false},
      {"1.4.9", true, true},  // below the minimum
      {"0.1", true, true},
      {"3.5.0", false, false},       // above the range: not lower than the latest
      {"2.0.0-rc.1", true, true},    // a pre-release below 2.0.0 is outside a release-only range
      {"3.0.0-beta", false, false},  // outside the range, yet above the latest
  };
  auto m = manager(settings(">=1.5.0, <3.0.0"));
  for (const auto& c : cases) {
    auto r = m->Compare(c.device, "FEN");
    ASSERT_TRUE(r.Ok()) << c.device << ": " << r.Err().Text();
    EXPECT_EQ(r->update_available, c.update) << c.device;
    EXPECT_EQ(r->needs_upgrade, c.needs) << c.device;
    EXPECT_EQ(r->latest.Version.String(), "2.0.0");
  }
  // A failed constraint is not an error of the comparison; the reason goes to the log, in the
  // device's own version and the bound it missed.
  EXPECT_NE(
      logs().find("current dev fw[1.4.9] doesn't satisfy constraint[>=1.5.0, <3.0.0], reasons: "
                  "[\"1.4.9 is less than 1.5.0\"]"),
      std::string::npos)
      << logs();

  // A device version that cannot be parsed makes Compare fail, whereas updateAvailable has no way
  // to report an error and answers false. The second Compare is there to supply a valid latest
  // release for that call.
  auto bad = m->Compare("garbage", "FEN");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "checking fulfillment of min ver");
  EXPECT_FALSE(Liaison::updateAvailable("garbage", m->Compare("2.0.0", "fen")->latest));
}

TEST_F(FirmwareManagerTest, CacheHitsForADayWithATokenOnly) {
  // Without a token nothing is cached: every comparison asks.
  auto anonymous = manager(settings());
  ASSERT_TRUE(anonymous->Compare("1.0.0", "fen").Ok());
  ASSERT_TRUE(anonymous->Compare("1.0.0", "fen").Ok());
  EXPECT_EQ(metadataRequests().size(), 2u);
  // The first manager leaves the subject before the token is set, and the request list is emptied,
  // so the counts below belong to the second manager alone.
  anonymous->Unsubscribe();
  sim_->Control("DELETE", "/requests");

  setToken("t1");
  auto m = manager(settings());
  ASSERT_TRUE(m->Compare("1.0.0", "fen").Ok());
  // Another device version is answered from the same entry: what is cached is the release list's
  // result, not the outcome for one device.
  ASSERT_TRUE(m->Compare("1.9.0", "fen").Ok());
  EXPECT_EQ(metadataRequests().size(), 1u);
  // One second short of 24 hours the entry still serves. The next step brings its age to exactly
  // 24 hours, which already counts as expired, so the total goes from 1 to 2.
  clock_.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  ASSERT_TRUE(m->Compare("1.9.0", "fen").Ok());
  EXPECT_EQ(metadataRequests().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  auto again = m->Compare("1.9.0", "fen");
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(metadataRequests().size(), 2u);
  // The fresh answer carries the new time, so its own day starts here.
  EXPECT_EQ(again->latest.QueriedAt, clock_.Now());
}

TEST_F(FirmwareManagerTest, TokenOrChannelChangeClearsTheCache) {
  setToken("t1");
  auto m = manager(settings(">=1.0.0"));
  std::vector<console::Firmware> seen;
  // Set after the manager has subscribed, so the first "t1" value is not in the list; the two
  // updates below make up the expected size of 2.
  m->SetHook(Hook{[&](const console::Firmware& fw) { seen.push_back(fw); }});
  ASSERT_EQ(m->Compare("1.0.0", "fen")->latest.Version.String(), "2.0.0");
  // The repeat has to come from the cache, or the total below would be 2. That shows there is
  // something for the channel change to clear.
  ASSERT_TRUE(m->Compare("1.0.0", "fen").Ok());
  EXPECT_EQ(metadataRequests().size(), 1u);

  setToken("t1", "beta");  // the channel changes
  auto beta = m->Compare("1.0.0", "fen");
  ASSERT_TRUE(beta.Ok());
  EXPECT_EQ(beta->latest.Version.String(), "9.0.0");
  auto reqs = metadataRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Index 2 is the third query pair, after product and platform; index 1 within it is the value.
  EXPECT_EQ(reqs[1]["query"][2][1], "eq~~channel~~beta");

  setToken("t2", "beta");  // the token changes
  ASSERT_TRUE(m->Compare("1.0.0", "fen").Ok());
  reqs = metadataRequests();
  ASSERT_EQ(reqs.size(), 3u);
  bool bearer = false;
  // The third request must carry the new token, which shows that the change reached the request as
  // well as the cache.
  for (const auto& h : reqs[2]["headers"]) bearer = bearer || h[1] == "Bearer token:t2";
  EXPECT_TRUE(bearer);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (console::Firmware{"t2", "beta"}));
  EXPECT_NE(logs().find("FWConf on changed."), std::string::npos);
}

TEST_F(FirmwareManagerTest, BadMetadataAnswersAreErrorsAndNeverCached) {
  // The token switches caching on. Without it the check at the end would pass whether or not
  // failures were kept, since nothing is cached then.
  setToken("t1");
  auto m = manager(settings());
  struct Case {
    json mode;
    std::string text;  // the whole error, or its start when it ends in "..."
    std::string logged;
  };
  // A link with too few parts ends the comparison with its own error. A bad checksum or version is
  // logged instead and the release is passed over, so the comparison fails later because no usable
  // release is left.
  const std::vector<Case> cases = {
      {{{"mode", "not-json"}}, "comparing fw versions: failed to decode body: ...", ""},
      {{{"mode", "empty"}}, "comparing fw versions: server returned empty response", ""},
      {{{"mode", "short-link"}},
       "comparing fw versions: not enough elements in link[fen-2.0.0.bin]",
       ""},
      {{{"mode", "bad-hex"}},
       "comparing fw versions: no valid semver matching constraint defined in config",
       "decoding fw semver[2.0.0]: \"sha256 checksum"},
      {{{"mode", "bad-versions"}},
       "comparing fw versions: no valid semver matching constraint defined in config",
       "decoding fw semver[release-"},
      {{{"mode", "error"}, {"status", 503}, {"body", "down for maintenance"}},
       "comparing fw versions: error from remove server: down for maintenance",
       ""},
  };
  for (const auto& c : cases) {
    // The mode set here stays in force until the next PUT, so it has to be set before the
    // comparison that should meet it.
    sim_->Control("PUT", "/metadata", c.mode.dump());
    auto r = m->Compare("1.0.0", "fen");
    ASSERT_FALSE(r.Ok()) << c.mode.dump();
    // The three dots are cut off before comparing, because the rest of that message is the JSON
    // parser's own wording.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(r.Err().Text().starts_with(c.text.substr(0, c.text.size() - 3)))
          << r.Err().Text();
    } else {
      EXPECT_EQ(r.Err().Text(), c.text);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(logs().find(c.logged), std::string::npos) << logs();
    }
  }
  sim_->Control("PUT", "/metadata", R"({"mode": "error", "status": 500, "body": "x"})");
  // The error kind can still be recognised beneath the text that Compare puts in front of it.
  EXPECT_TRUE(Is(m->Compare("1.0.0", "fen").Err(), ErrRemoteServerErr));

  // Nothing failed was kept: the good answer is fetched afresh.
  sim_->Control("PUT", "/metadata", R"({"mode": "ok"})");
  // Failed attempts were recorded too, so the check is relative: one more request than before
  // means that the answer came from the server.
  const auto before = metadataRequests().size();
  ASSERT_TRUE(m->Compare("1.0.0", "fen").Ok());
  EXPECT_EQ(metadataRequests().size(), before + 1);
}

TEST_F(FirmwareManagerTest, SettingsFaults) {
  auto m = manager(settings());
  struct Case {
    std::string product, text;
    Error is;
  };
  // Both rows end in the same error kind, one because the sku is unknown and one because its entry
  // has no constraint. The text shows the lower-case form used for the lookup: "NoConstraint"
  // becomes "noconstraint".
  for (const auto& c : std::vector<Case>{
           {"xyz", "comparing fw versions: sku[xyz]: constraint not found in config",
            ErrConstraintNotFound},
           {"NoConstraint",
            "comparing fw versions: sku[noconstraint]: constraint not found in config",
            ErrConstraintNotFound}}) {
    auto r = m->Compare("1.0.0", c.product);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), c.text);
    EXPECT_TRUE(Is(r.Err(), c.is));
  }
  // Asked directly, the query looks for the sku entry and not for its constraint, so the same
  // unknown name gives a different error kind.
  auto q = m->GetLiaison()->query("xyz", 20);
  ASSERT_FALSE(q.Ok());
  EXPECT_EQ(q.Err().Text(), "sku[xyz]: sku name not found in config");
  EXPECT_TRUE(Is(q.Err(), ErrPlatformNotFound));
  // These faults are found in the settings alone, before a request goes out.
  EXPECT_TRUE(metadataRequests().empty());
}

TEST_F(FirmwareManagerTest, VerificationStaysOnWithoutTheRoot) {
  auto m = manager(settings(">=1.0.0", /*trust=*/false));
  auto r = m->Compare("1.0.0", "fen");
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(Is(r.Err(), toolkit::http::ErrNetwork)) << r.Err().Text();
  // The connection fails while the certificate is being checked, so the simulator has no request
  // to record.
  EXPECT_TRUE(metadataRequests().empty());
}

TEST_F(FirmwareManagerTest, WithoutFirmwareSettingsNothingIsAvailable) {
  Settings s = settings();
  // Leaves the optional firmware settings without a value, which is a different case from settings
  // that are present but incomplete.
  s.firmware.reset();
  auto m = manager(s);
  EXPECT_NE(
      logs().find("No firmware settings found in conf, fw server client will not be instantiated."),
      std::string::npos);
  auto c = m->Compare("1.0.0", "fen");
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Err().Text(), "fw client unavailable, likely due to lack of config");
  toolkit::http::Request req;
  Error got;
  // The callback has run by the time this returns, so got can be read on the next line. It starts
  // empty, and so the text check also shows that the callback was called.
  m->RetrieveFWFile(req, "FEN", "fen-2.0.0.bin",
                    [&](Result<toolkit::http::Response> r) { got = r ? Error() : r.Err(); });
  EXPECT_EQ(got.Text(), "fw client unavailable, likely due to lack of config");
}

TEST_F(FirmwareManagerTest, UpgradeURLNamesTheAddressFacingTheDevice) {
  auto m = manager(settings());
  EXPECT_EQ(*m->UpgradeFWRequest("/api/v1/firmware/FEN/fen-2.0.0.bin", "10.0.0.77"),
            "https://10.0.0.1:8443/api/v1/firmware/FEN/fen-2.0.0.bin");
  EXPECT_EQ(*m->UpgradeFWRequest("/api/v1/firmware/FEN/fen-2.0.0.bin", "127.0.0.5"),
            "https://192.0.2.1:8443/api/v1/firmware/FEN/fen-2.0.0.bin");

  ManagerOptions none;
  none.hosts = [] { return Result<std::vector<console::Host>>(std::vector<console::Host>{}); };
  Manager bare(testing::MemoryLogger("FirmwareManager", sink_), none);
  // This manager has an empty host list and was not subscribed to settings; it has to return an
  // error and not a URL.
  EXPECT_FALSE(bare.UpgradeFWRequest("/x").Ok());
}

TEST_F(FirmwareManagerTest, DeliveryGetsTheLowerCaseSkuAndADownloadRequest) {
  // Takes the place of the real delivery: it asks the liaison for the download request and notes
  // it without sending it. Both paths call answer exactly once, which the helper below relies on.
  struct Recorder : Delivery {
    explicit Recorder(std::shared_ptr<Liaison> l) : liaison(std::move(l)) {}
    void Retrieve(const toolkit::http::Request&, const std::string& sku, const std::string& file,
                  Answer answer) override {
      auto req = liaison->DownloadRequest(sku, file);
      if (!req) return answer(req.Err());
      url = req->url;
      stall = req->stall_timeout;
      answer(toolkit::http::Response{});
    }
    std::shared_ptr<Liaison> liaison;
    std::string url;
    std::chrono::seconds stall{0};
  };
  // The manager owns the Recorder; this plain pointer is a view of it and is good while m keeps
  // that delivery. The factory has run by the time Subscribe returns.
  Recorder* recorder = nullptr;
  ManagerOptions o;
  o.delivery = [&](std::shared_ptr<Liaison> l) {
    auto r = std::make_unique<Recorder>(std::move(l));
    recorder = r.get();
    return r;
  };
  Manager m(testing::MemoryLogger("FirmwareManager", sink_), o);
  m.Subscribe(subject_, settings());
  ASSERT_NE(recorder, nullptr);
  toolkit::http::Request req;
  auto retrieve = [&](const std::string& product, const std::string& file) {
    // Starts as an error, so a callback that is not called shows up as a failure and not as
    // success.
    Error got = Error::New("no answer");
    m.RetrieveFWFile(req, product, file,
                     [&](Result<toolkit::http::Response> r) { got = r ? Error() : r.Err(); });
    return got;
  };
  ASSERT_FALSE(retrieve("FEN", "fen-2.0.0.bin"));
  // The path is "/data/", the product name from the settings and then the file, on the configured
  // download host.
  EXPECT_EQ(recorder->url, "https://" + sim_->Host() + "/data/FEN/fen-2.0.0.bin");
  EXPECT_EQ(recorder->stall, std::chrono::seconds(60));
  // There is no sku entry for "other", so the liaison's error comes back through answer to the
  // caller.
  EXPECT_TRUE(Is(retrieve("other", "f.bin"), ErrPlatformNotFound));

  // The request reaches the file and the image carries its header.
  auto body = testing::Shell("curl -s --cacert '" + sim_->CAFile() + "' " + recorder->url +
                             " | head -c 35");
  // The expected header line is 35 bytes long with its newline, which is why the command above
  // stops reading there.
  EXPECT_EQ(body, "TAVRI-FW product=FEN version=2.0.0\n");
}

}  // namespace
}  // namespace tavri::framework::firmware
