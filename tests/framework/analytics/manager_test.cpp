// The analytics manager against analytics-sim: bodies, hosts by release
// environment, answers, time-out and certificate trust.
#include "framework/analytics/manager.hpp"

#include <gtest/gtest.h>

#include "analytics_sim.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/client.hpp"

namespace tavri::framework::analytics {
namespace {

using tavri::testing::AnalyticsSim;

// Fills the console values that the manager reports, so that none is left out of the body for
// being empty.
console::Info consoleInfo() {
  console::Info info;
  info.Hardware.shortname = "UCK-G9";
  info.Hardware.firmwareVersion = "4.1.13";
  info.AnonymousDeviceID = "5f1c1f3e-0000-4000-8000-000000000001";
  info.IsInternalUser = true;
  return info;
}

// The manager takes its identity as functions. Each one captures its value by copy and so stays
// valid after this call returns; the defaults can be replaced to test empty members.
IdentitySources identity(console::Info info = consoleInfo(),
                         std::string app_id = "0b000000-0000-4000-8000-00000000000b",
                         std::string version = "1.2.3") {
  return {.system = [info] { return info; },
          .application_id = [app_id] { return app_id; },
          .version = [version] { return version; }};
}

class ManagerTest : public ::testing::Test {
 protected:
  // Traces and crash reports share one base URL per environment, so the recorded listener tells
  // which environment was chosen and the path tells which kind of message came.
  ManagerOptions options(const std::string& env, const std::string& scheme = "http") const {
    ManagerOptions o;
    o.trace_url = o.crash_url = sim_.Base("prod", scheme);
    o.trace_dev_url = o.crash_dev_url = sim_.Base("dev", scheme);
    o.env = env;
    o.product = "tavri-play";
    o.version = "1.2.3";
    return o;
  }
  std::unique_ptr<Manager> make(ManagerOptions o, IdentitySources ids = identity()) const {
    // The logger has no sinks, so its output goes nowhere.
    return std::make_unique<Manager>(
        std::move(o), std::move(ids),
        std::make_shared<toolkit::Logger>("analytics", toolkit::Level::Warn,
                                          std::vector<std::shared_ptr<toolkit::Sink>>{}));
  }
  static Json data() { return Json{{"amt", 1}, {"devices", Json::array({Json{{"id", "x"}}})}}; }

  // Adds a check to each test of this fixture: whatever else it expects, the simulator must have
  // found no violation in what was sent.
  void TearDown() override { EXPECT_EQ(sim_.Violations().size(), 0u) << sim_.Violations().dump(); }

  AnalyticsSim sim_;
};

TEST_F(ManagerTest, TraceBodyAndHostByEnvironment) {
  struct Case {
    const char* env;
    const char* listener;
  };
  // "dev" alone selects the development host; an empty or unknown environment such as "staging"
  // falls back to production.
  for (const Case& c :
       {Case{"dev", "dev"}, Case{"", "prod"}, Case{"prod", "prod"}, Case{"staging", "prod"}}) {
    // Clears the previous case, so the count of one below belongs to this environment.
    sim_.Reset();
    ASSERT_FALSE(make(options(c.env))
                     ->SendTrace(kNamespace, "device_profile", Json{{"mode", "console"}}, data()))
        << c.env;
    const auto reqs = sim_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.env;
    const auto& r = reqs[0];
    EXPECT_EQ(r["listener"], c.listener) << c.env;
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(r["path"], "/traces");
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_EQ(r["user_agent"], "tavri-play/1.2.3");
  }
  // No Reset follows the loop, so this is the request of the last case. Parsing sorts the members
  // by name, which makes the expected text independent of the order in which they were sent.
  const auto body = nlohmann::json::parse(sim_.Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(
      body.dump(),
      R"({"meta":{"meta":{"anonymous_application_id":"0b000000-0000-4000-8000-00000000000b",)"
      R"("anonymous_console_id":"5f1c1f3e-0000-4000-8000-000000000001","application_version":"1.2.3",)"
      R"("console_firmware_version":"4.1.13","console_model":"UCK-G9","is_internal":true},)"
      R"("namespace":"tavri:play:application","type":"device_profile"},)"
      R"("traces":[{"meta":{"mode":"console"},"payload":{"data":"{\"amt\":1,\"devices\":[{\"id\":\"x\"}]}"}}]})");
}

TEST_F(ManagerTest, EmptyIdentityMembersAndAbsentMetaAreLeftOut) {
  // A default console and empty strings leave the identity with nothing to report.
  auto m = make(options("dev"), identity(console::Info{}, "", ""));
  auto body = m->TraceBody(kNamespace, "group_profile", std::nullopt, Json{{"amt", 0}});
  ASSERT_TRUE(body);
  // This compares the raw text, so the member order counts. The inner "meta" stays as an empty
  // object, while the trace's own "meta" disappears because none was given.
  EXPECT_EQ(*body,
            R"({"meta":{"namespace":"tavri:play:application","type":"group_profile","meta":{}},)"
            R"("traces":[{"payload":{"data":"{\"amt\":0}"}}]})");
  EXPECT_FALSE(m->SendTrace(kNamespace, "group_profile", std::nullopt, Json{{"amt", 0}}));
}

TEST_F(ManagerTest, FailuresCarryTheirTexts) {
  auto m = make(options("prod"));
  struct Case {
    const char* script;
    std::string want;  // the error's text starts with it
  };
  // A plain 200 is a refusal for traces. For a dropped connection or a late answer, the text names
  // method and URL before the cause, whose wording is left open.
  const Case cases[] = {
      {R"({"path":"/traces","status":200})", "sent trace was not accepted, status code: 200"},
      {R"({"path":"/traces","status":500})", "sent trace was not accepted, status code: 500"},
      {R"({"path":"/traces","drop":true})",
       "send trace err: PUT " + sim_.Base("prod") + "/traces: "},
      {R"({"path":"/traces","delay":4})", "send trace err: PUT " + sim_.Base("prod") + "/traces: "},
  };
  for (const auto& c : cases) {
    sim_.Reset();
    sim_.Script(c.script);
    Error err = m->SendTrace(kNamespace, "usage_profile", Json{{"mode", "console"}}, data());
    ASSERT_TRUE(err) << c.script;
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.script << ": " << err.Text();
    // One attempt each: nothing is retried.
    EXPECT_EQ(sim_.Requests().size(), 1u) << c.script;
  }
}

TEST_F(ManagerTest, SlowServiceIsCutAtTheTimeOut) {
  // The script names no path, so the delay applies to the trace and to the crash report alike.
  sim_.Script(R"({"delay":4})");
  Error err = make(options("prod"))->SendTrace(kNamespace, "usage_profile", std::nullopt, data());
  // The time-out can still be recognised through the added text, apart from other network errors.
  EXPECT_TRUE(Is(err, toolkit::http::ErrTimeout)) << err.Text();
  err = make(options("prod"))->SendCrashReport("trace");
  EXPECT_TRUE(Is(err, toolkit::http::ErrTimeout)) << err.Text();
  EXPECT_EQ(err.Text().rfind("send crash report err: ", 0), 0u) << err.Text();
}

TEST_F(ManagerTest, RequestsThatCannotBeBuilt) {
  auto o = options("prod");
  // An empty URL and a scheme that is not HTTP both fail while the request is being created, which
  // the "create" texts tell apart from failures in sending.
  o.trace_url = "";
  o.crash_url = "ftp://example";
  auto m = make(o);
  EXPECT_EQ(m->SendTrace(kNamespace, "t", std::nullopt, data())
                .Text()
                .rfind("create put request for trace err: ", 0),
            0u);
  EXPECT_EQ(m->SendCrashReport("x").Text().rfind("create post request for crash report err: ", 0),
            0u);
  // Text that is not UTF-8 cannot be marshalled.
  const Error err =
      make(options("prod"))->SendTrace(kNamespace, "t", std::nullopt, Json{{"name", "\xff"}});
  EXPECT_EQ(err.Text().rfind("generate trace err: marshal trace err: ", 0), 0u) << err.Text();
  // All three failures above happened before anything went out.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(ManagerTest, ServiceDown) {
  auto o = options("prod");
  // Nothing is expected to listen on port 1, so the connection is refused at once and counts as a
  // network error, not a time-out.
  o.trace_url = "http://127.0.0.1:1";
  const Error err = make(o)->SendTrace(kNamespace, "t", std::nullopt, data());
  EXPECT_TRUE(Is(err, toolkit::http::ErrNetwork)) << err.Text();
  EXPECT_EQ(err.Text().rfind("send trace err: ", 0), 0u);
}

TEST_F(ManagerTest, CrashReport) {
  // The byte 0xff is not valid UTF-8. A trace with such text is refused, but a crash report still
  // goes out.
  ASSERT_FALSE(make(options("dev"))->SendCrashReport("frame 0: main\nframe 1: \xff"));
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["listener"], "dev");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/crash");
  auto body = reqs[0]["json"];
  EXPECT_EQ(body["product_line"], "tavri-play_application");
  EXPECT_EQ(body["type"], "app_crash");
  EXPECT_EQ(body["console_model"], "UCK-G9");
  EXPECT_EQ(body["anonymous_application_id"], "0b000000-0000-4000-8000-00000000000b");
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["is_internal"], true);
  // Compares the part before the invalid byte and leaves open what becomes of that byte.
  EXPECT_EQ(body["crash_log"].get<std::string>().rfind("frame 0: main\n", 0), 0u);

  sim_.Reset();
  // Even another success status is a refusal here: 202 is not the answer the manager accepts.
  sim_.Script(R"({"path":"/v1/crash","status":202})");
  EXPECT_EQ(make(options(""))->SendCrashReport("x").Text(),
            "sent crash report was not accepted, status code: 202");
  EXPECT_EQ(sim_.Requests()[0]["listener"], "prod");
}

// HTTPS: a certificate the manager does not trust fails; trusting its root
// through the CA file (never by switching verification off) succeeds.
TEST(ManagerTLS, VerifiesTheServiceCertificate) {
  tavri::testing::TempDir dir;
  const std::string key = dir / "sim.key", cert = dir / "sim.cert";
  // The certificate names the IP address as an alternative name, because clients check the address
  // they connect to against it. "ok" is printed if openssl succeeded, so a failed command stops
  // the test here.
  ASSERT_EQ(
      tavri::testing::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key + " -out " + cert + " 2>/dev/null && echo ok"),
      "ok\n");
  AnalyticsSim sim(cert, key);
  ManagerOptions o;
  o.trace_url = sim.Base("prod", "https");
  o.product = "tavri-play";
  auto log = std::make_shared<toolkit::Logger>("analytics", toolkit::Level::Warn,
                                               std::vector<std::shared_ptr<toolkit::Sink>>{});
  Manager untrusting(o, identity(), log);
  // The connection fails on the certificate, so the simulator records no request.
  const Error err = untrusting.SendTrace(kNamespace, "t", std::nullopt, Json::object());
  EXPECT_TRUE(Is(err, toolkit::http::ErrNetwork)) << err.Text();
  EXPECT_TRUE(sim.Requests().empty());
  // A self-signed certificate is its own root, so the same file can serve as the CA file. A second
  // manager is built because the options are handed over at construction.
  o.ca_file = cert;
  Manager trusting(o, identity(), log);
  EXPECT_FALSE(trusting.SendTrace(kNamespace, "t", std::nullopt, Json::object()));
  EXPECT_EQ(sim.Requests().size(), 1u);
}

TEST(ManagerOptions, FromConfiguration) {
  // The four URLs all differ, so a mix-up between trace and crash, or between production and
  // development, would show.
  const toolkit::Config root(nlohmann::json::parse(
      R"({"analytics":{"cron":"* * * * *","traceURL":"https://t","traceDevURL":"https://td","crashURL":"https://c",)"
      R"("crashDevURL":"https://cd"},"tls":{"caFile":"/etc/ca.pem"},"manifest":{"name":"tavri-play","version":"2"}})"));
  auto o = OptionsFromConfig(root);
  EXPECT_EQ(o.trace_url, "https://t");
  EXPECT_EQ(o.trace_dev_url, "https://td");
  EXPECT_EQ(o.crash_url, "https://c");
  EXPECT_EQ(o.crash_dev_url, "https://cd");
  EXPECT_EQ(o.env, "");  // no release section: production
  EXPECT_EQ(o.ca_file, "/etc/ca.pem");
  EXPECT_EQ(o.product, "tavri-play");
}

}  // namespace
}  // namespace tavri::framework::analytics
