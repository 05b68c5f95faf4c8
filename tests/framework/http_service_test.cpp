// Both servers of the service, started on free ports and spoken to by curl
// and raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "framework/http/service.hpp"
#include "framework/http/upgrader.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::framework {
namespace {

// The status line the server answers to raw request bytes.
std::string statusLine(std::uint16_t port, const std::string& bytes) {
  return testing::FirstLine(testing::RawExchange(port, bytes, false));
}

// Holds both servers over one Core and one runtime: the internal one speaks plain HTTP and the
// public one TLS. They are built but not started, so that a test can register its routes first.
class HttpServiceTest : public ::testing::Test {
 protected:
  HttpServiceTest() : runtime_(2, 2) {
    // art is the directory that gets served. secret.txt lies beside it, and link.txt inside it
    // points out to that file, so a test can try to leave the root by path and by link.
    std::filesystem::create_directories(dir_.Path() / "art/sub");
    testing::WriteFile(dir_.Path() / "art/x.jpg", "JPEGDATA");
    testing::WriteFile(dir_.Path() / "secret.txt", "SECRET");
    std::filesystem::create_symlink(dir_.Path() / "secret.txt", dir_.Path() / "art/link.txt");
    // The public server reads these two files, so they have to exist before it starts.
    testing::Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
        (dir_ / "k.pem") + " -out " + (dir_ / "c.pem") + " 2>/dev/null");
    // Port 0 lets the system choose a free port, so the real number has to be read from Port()
    // after Start().
    auto cfg = toolkit::Config::Parse(R"({"log": {"level": "info", "folder": ")" + (dir_ / "logs") +
                                      R"(", "logReqBody": true}, "http": {"internal": {"port": 0},
        "public": {"port": 0, "tlsCert": ")" +
                                      (dir_ / "c.pem") + R"(", "tlsKey": ")" + (dir_ / "k.pem") +
                                      R"("}}})");
    core_ = std::make_unique<Core>(*cfg);
    internal_ = std::make_unique<HttpService>(*core_, runtime_, true);
    public_ = std::make_unique<HttpService>(*core_, runtime_, false);
  }

  std::string logText(const std::string& topic) {
    return testing::ReadFile(dir_.Path() / "logs" / (topic + ".log"));
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // services go before the Core and the runtime they were built on, and the directory goes last.
  testing::TempDir dir_;
  toolkit::net::Runtime runtime_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<HttpService> internal_;
  std::unique_ptr<HttpService> public_;
};

TEST_F(HttpServiceTest, RoutesPrefixesAndStaticFiles) {
  // Atomic because the handlers run on the server's threads while the test reads the count from
  // its own.
  std::atomic<int> core_seen{0};
  auto info = [&](toolkit::http::Context& c) {
    if (c.Req.values.count("core")) ++core_seen;
    c.Ok();
  };
  internal_->RegisterHandler("GET", "/v1/info", info);
  // The extra argument also offers the route under /public/api on the internal server. The table
  // below shows that /v1/devices is found there and /v1/info is not.
  internal_->RegisterHandler("GET", "/v1/devices", info, true);
  internal_->RegisterHandler("POST", "/v1/echo",
                             [](toolkit::http::Context& c) { c.Raw(200, {}, c.Req.body); });
  internal_->RegisterHandler("TRACE", "/v1/info", info);  // not one of the six: ignored
  // A static prefix is used as written, whereas the handler paths above get /api put in front.
  internal_->RegisterStaticServer("/api/v1/albumart/", (dir_ / "art"));
  public_->RegisterHandler("GET", "/v1/wss", info);
  // Start returns an error value, so false means that it succeeded.
  ASSERT_FALSE(internal_->Start());
  ASSERT_FALSE(public_->Start());
  const std::string in = "http://127.0.0.1:" + std::to_string(internal_->Port());
  const std::string pub = "https://127.0.0.1:" + std::to_string(public_->Port());

  // A known path with a method it lacks gives 405, and an unknown path 404. OPTIONS is answered
  // with 200 and no body, without a handler of its own. The --path-as-is option stops curl from
  // resolving ".." itself, so the server really sees it. A link that leads out of the root is
  // answered like a missing file.
  const struct {
    std::string args;
    std::string want;  // status then body
  } cases[] = {
      {in + "/api/v1/info", "200 {\"err\":null,\"type\":\"single\",\"data\":\"OK\"}"},
      {in + "/public/api/v1/devices", "200 {\"err\":null,\"type\":\"single\",\"data\":\"OK\"}"},
      {in + "/public/api/v1/info", "404 404 page not found\n"},
      {"-X OPTIONS " + in + "/api/v1/info", "200 "},
      {"-X DELETE " + in + "/api/v1/info", "405 "},
      {"-X TRACE " + in + "/api/v1/info", "405 "},
      {in + "/nothing", "404 404 page not found\n"},
      {in + "/api/v1/albumart/x.jpg", "200 JPEGDATA"},
      {in + "/api/v1/albumart/sub/", "200 <pre>\n</pre>\n"},
      {"--path-as-is " + in + "/api/v1/albumart/../secret.txt", "404 404 page not found\n"},
      {"--path-as-is " + in + "/api/v1/albumart/%2e%2e/secret.txt", "404 404 page not found\n"},
      {in + "/api/v1/albumart/link.txt", "404 404 page not found\n"},
      {"-k " + pub + "/api/v1/wss", "200 {\"err\":null,\"type\":\"single\",\"data\":\"OK\"}"},
      {"-k " + pub + "/api/v1/info", "404 404 page not found\n"},
  };
  for (const auto& c : cases) {
    // The status goes to standard output and the body to a file, and the two are joined again for
    // the comparison.
    const std::string status =
        testing::Shell("curl -s -w '%{http_code} ' -o " + (dir_ / "body") + " " + c.args);
    EXPECT_EQ(status + testing::ReadFile(dir_ / "body"), c.want) << c.args;
    // Removed so that an answer that writes no body cannot be compared with the body of the case
    // before.
    std::filesystem::remove(dir_.Path() / "body");
  }
  EXPECT_EQ(
      testing::Shell("curl -s -o /dev/null -w '%{content_type}' " + in + "/api/v1/albumart/x.jpg"),
      "image/jpeg");
  // Three of the requests above reach the info handler: /api/v1/info, /public/api/v1/devices and
  // the public /api/v1/wss. The 404, 405 and OPTIONS answers do not run it.
  EXPECT_EQ(core_seen.load(), 3);

  // The request trace: redacted JSON in key order, the handler reads the body unchanged.
  EXPECT_EQ(testing::Shell("curl -s -H 'Content-Type: application/json' --data "
                           "'{\"password\":\"hunter2\",\"a\":1}' " +
                           in + "/api/v1/echo"),
            "{\"password\":\"hunter2\",\"a\":1}");
  // 5000 bytes is above the 4096 that the trace will print, so the log states the size in place of
  // the content.
  testing::Shell("head -c 5000 /dev/zero | curl -s --data-binary @- " + in +
                 "/api/v1/echo -o /dev/null");
  const std::string http_log = logText("http");
  EXPECT_NE(http_log.find("payload: {\"a\":1,\"password\":\"REDACTED\"}"), std::string::npos)
      << http_log;
  // The password must be missing from the whole log, not just from the payload line.
  EXPECT_EQ(http_log.find("hunter2"), std::string::npos);
  EXPECT_NE(http_log.find("payload: body size[5000] exceeds limit[4096] for logging"),
            std::string::npos);
  EXPECT_NE(http_log.find("request started method[GET] path[/api/v1/info] remoteaddr[127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(http_log.find("Register internal http handler: GET /v1/info"), std::string::npos);
  EXPECT_NE(http_log.find("Register public http handler: GET /v1/wss"), std::string::npos);
  EXPECT_EQ(http_log.find("path[/nothing]"), std::string::npos)
      << "unmatched requests run no middleware";
}

// A static root that is empty (it would resolve against the working
// directory), missing or a plain file registers no route, so its prefix
// serves nothing, and says why at error level.
TEST_F(HttpServiceTest, StaticRootMustBeADirectory) {
  // A small, plainly named file of the working directory, which an empty root would serve.
  std::string cwd_file;
  // The test needs one such file where it runs. Its name goes into a URL and a shell command
  // without quoting, hence the narrow set of characters, and the size limit of 1 MiB keeps a
  // possible answer small.
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
    if (plain && e.is_regular_file() && e.file_size() < (1u << 20)) {
      cwd_file = name;
      break;
    }
  }
  ASSERT_FALSE(cwd_file.empty());
  const struct {
    std::string prefix;
    std::string directory;
    std::string request;  // below the prefix
    std::string reason;
  } cases[] = {
      {"/empty/", "", cwd_file, "no directory given"},
      {"/missing/", dir_ / "none", "x.jpg",
       "stat " + (dir_ / "none") + ": No such file or directory"},
      {"/file/", dir_ / "secret.txt", "", (dir_ / "secret.txt") + " is not a directory"},
  };
  // Registration returns nothing to check, so a refused directory shows only in the log and in the
  // 404 answers.
  for (const auto& c : cases) internal_->RegisterStaticServer(c.prefix, c.directory);
  ASSERT_FALSE(internal_->Start());
  const std::string in = "http://127.0.0.1:" + std::to_string(internal_->Port());
  const std::string log = logText("http");
  for (const auto& c : cases) {
    // The body comes first and ends in a newline, then curl adds a space and the status.
    EXPECT_EQ(testing::Shell("curl -s -w ' %{http_code}' " + in + c.prefix + c.request),
              "404 page not found\n 404")
        << c.prefix;
    // The log line has to name the prefix and the reason, so that the operator can tell which root
    // was refused.
    EXPECT_NE(log.find("[error] http - unable to register static server " + c.prefix + ": \"" +
                       c.reason + "\"\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Register internal static server: " + c.prefix), std::string::npos)
        << c.prefix;
  }
}

TEST_F(HttpServiceTest, StartFailuresAreLogged) {
  // Started first to hold a real port, which the second internal service below is then told to
  // use.
  ASSERT_FALSE(internal_->Start());
  // A second Core with a log folder of its own, so that its messages are not mixed with those of
  // the fixture's running server.
  auto cfg = toolkit::Config::Parse(
      R"({"log": {"level": "info", "folder": ")" + (dir_ / "logs2") +
      R"("}, "http": {"internal": {"port": )" + std::to_string(internal_->Port()) +
      R"(}, "public": {"port": 0, "tlsCert": "/nonexistent.pem", "tlsKey": "k"}}})");
  Core core2(*cfg);
  HttpService busy(core2, runtime_, true);
  HttpService badtls(core2, runtime_, false);
  // Here true means that Start returned an error: the port is taken in one case, and the
  // certificate file does not exist in the other.
  EXPECT_TRUE(busy.Start());
  EXPECT_TRUE(badtls.Start());
  const std::string log = testing::ReadFile(dir_.Path() / "logs2/http.log");
  EXPECT_NE(log.find("[error] http - failed to start internal server: \"listen tcp 127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(log.find("[error] http - failed to start external server: \"open /nonexistent.pem: "),
            std::string::npos);
  EXPECT_NE(log.find("with cert: \"/nonexistent.pem\" and key \"k\""), std::string::npos);
}

TEST(Upgrader, OriginRuleAndKeys) {
  const struct {
    const char* host;
    std::vector<const char*> origins;
    bool ok;
  } cases[] = {
      {"localhost", {}, true},
      {"localhost:8080", {}, true},
      {"127.0.0.1", {}, true},
      {"127.0.0.1:8089", {}, true},
      {"localhost.evil.com", {}, false},
      {"localhostevil:8080", {}, false},
      {"localhost:", {}, false},
      {"localhost:80x", {}, false},
      {"127.0.0.1.evil.com", {}, false},
      // The Origin is compared with the Host as a string, scheme and all.
      {"console:8080", {"http://console:8080"}, false},
      {"console:8080", {"console:8080"}, true},
      {"console:8080", {"CONSOLE:8080"}, false},
      {"console:8080", {"http://other:8080"}, false},
      {"console:8080", {}, false},
      {"console:8080", {"http://other:8080", "console:8080"}, false},
  };
  for (const auto& c : cases) {
    toolkit::http::Request req;
    req.headers.Add("Host", c.host);
    for (const char* o : c.origins) req.headers.Add("Origin", o);
    EXPECT_EQ(CheckOrigin(req), c.ok) << c.host << " " << (c.origins.empty() ? "-" : c.origins[0]);
  }
  EXPECT_EQ(ParseWSKey("nounderscore").Err().Text(), "bad key");
  // rfind with position 0 finds the text at the start or not at all; what follows the colon is the
  // detail of the failed time.
  EXPECT_EQ(ParseWSKey("u_notatime").Err().Text().rfind("bad key: ", 0), 0u);
  const auto now = std::chrono::system_clock::now();
  // The key joins a user and a time. Reading it back has to give exactly the same instant, so the
  // text must keep the clock's full resolution.
  auto parsed = ParseWSKey(WsKey("user1", now));
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  EXPECT_EQ(parsed->first, "user1");
  EXPECT_EQ(parsed->second, now);
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, and 1714550400 is 2024-05-01 08:00:00 UTC; the half
  // second is added separately.
  EXPECT_EQ(ParseWSKey("u_2024-05-01T10:00:00.5+02:00")->second,
            std::chrono::system_clock::from_time_t(1714550400) + std::chrono::milliseconds(500));
}

TEST_F(HttpServiceTest, InternalUpgradeFollowsOriginRule) {
  // The server object keeps the accepted clients and the upgrader decides who gets in. The handler
  // refers to the upgrader, so both have to exist while requests are served.
  toolkit::websocket::Server wss(core_->Logger("internal.wss"));
  Upgrader upgrader(core_->Logger("internal.wss"), "internal", wss);
  internal_->RegisterHandler("GET", "/v1/ws",
                             [&](toolkit::http::Context& c) { upgrader.ServeWebsocket(c); });
  ASSERT_FALSE(internal_->Start());
  // An empty origin leaves the header out altogether, which is a different case from sending it
  // with no value.
  auto handshake = [](const std::string& host, const std::string& origin) {
    std::string r = "GET /api/v1/ws HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
  };
  const auto port = internal_->Port();
  EXPECT_EQ(statusLine(port, handshake("localhost:8080", "")), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(statusLine(port, handshake("console:8080", "http://console:9090")),
            "HTTP/1.1 403 Forbidden");
  // Host and port agree here, but the Origin includes the scheme and the two are compared as plain
  // strings, so it is refused. The next request leaves the scheme out and passes.
  EXPECT_EQ(statusLine(port, handshake("console:8080", "http://console:8080")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statusLine(port, handshake("console:8080", "console:8080")),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(statusLine(port, handshake("localhost.evil.com", "")), "HTTP/1.1 403 Forbidden");
  // The Host would pass the origin rule, but the headers that ask for an upgrade are missing, so
  // the answer is 400 and not 403.
  EXPECT_EQ(statusLine(port, "GET /api/v1/ws HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
  // The accepted clients were registered as "unknown_<time>" (no user on the request),
  // and unregistered when they hung up.
  for (int i = 0; i < 100 && !wss.Clients().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The server notices a closed connection on its own threads. The loop above therefore checks up
  // to 100 times, 20 ms apart, which allows about two seconds before this fails.
  EXPECT_TRUE(wss.Clients().empty());
  EXPECT_NE(logText("internal.wss").find("register websocket client: unknown_"), std::string::npos);
  EXPECT_NE(logText("internal.wss").find("unregister websocket client: unknown_"),
            std::string::npos);
  // A refused handshake leaves its reason in the same log as the accepted ones.
  EXPECT_NE(logText("internal.wss")
                .find("failed to create connection: websocket: request origin not allowed"),
            std::string::npos);
}

}  // namespace
}  // namespace tavri::framework
