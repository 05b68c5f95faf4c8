/*
 * Exercises the HTTP client against a real peer process, and the URL helpers on their own. The
 * suite makes one certificate and starts one Python peer, which prints its three ports and then
 * serves plain, TLS and client-certificate connections. The fixture builds a new client and log
 * sink for each test, so log checks see that test's requests alone. Its request helper sets
 * defaults that tests then alter, and its echoed helper turns the peer's JSON description of a
 * request back into a document to compare.
 */
#include "toolkit/http/client.hpp"

#include "support/capture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/tempdir.hpp"

namespace tavri::toolkit::http {
namespace {

using nlohmann::json;

using CaptureSink = tavri::testing::MemorySink;

// The byte pattern the peer's /bytes route sends.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // The pattern repeats every 251 bytes, which does not divide any power of two, so losing or
  // swapping blocks of such a size shifts the bytes and breaks the comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// The Python peer (plain, TLS, TLS with client certificates) and a throwaway
// self-signed certificate for 127.0.0.1, shared by every test.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every request of these tests goes straight to 127.0.0.1.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // An inherited proxy setting would send the requests to another host than the peer.
      unsetenv(v);
    }
    dir_ = new testing::TempDir();
    cert_ = *dir_ / "cert.pem";
    key_ = *dir_ / "key.pem";
    const std::string gen =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=tavri-test -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0) << "openssl could not make a certificate";
    startPeer();
  }

  static void TearDownTestSuite() {
    // The -1 defaults make this work after a failed start too, when there is no pipe or process to
    // clean up. waitpid collects the child so that no zombie stays behind.
    if (peer_in_ >= 0) close(peer_in_);  // the peer ends when its input closes
    if (peer_pid_ > 0) {
      kill(peer_pid_, SIGTERM);
      waitpid(peer_pid_, nullptr, 0);
    }
    peer_pid_ = -1;
    peer_in_ = -1;
    delete dir_;
    dir_ = nullptr;
  }

  static void startPeer() {
    // "in" feeds the child's standard input and "out" carries its standard output back; index 0 is
    // the end to read from, index 1 the end to write to.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string script = TAVRI_SOURCE_DIR "/tests/toolkit/http/peer_server.py";
    peer_pid_ = fork();
    ASSERT_GE(peer_pid_, 0);
    if (peer_pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept its own copy of this write end, its input would never reach end of file
      // when the parent closes its side.
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), cert_.c_str(), key_.c_str(), nullptr);
      // Reached only if execl failed. _exit leaves without running the parent's exit handlers or
      // flushing its copied output buffers in the child.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy closed, a child that dies early causes end of file below, so the read
    // fails instead of blocking.
    close(out[1]);
    peer_in_ = in[1];
    FILE* f = fdopen(out[0], "r");
    ASSERT_NE(f, nullptr);
    // Blocks until the peer has printed its three ports, which also serves as the signal that it
    // is ready.
    const int n = fscanf(f, "%d %d %d", &http_port_, &https_port_, &mtls_port_);
    // Closes the pipe's descriptor as well, since fdopen handed it over to the stream.
    fclose(f);
    ASSERT_EQ(n, 3) << "the peer did not start";
  }

  HttpClientTest()
      : sink_(std::make_shared<CaptureSink>()),
        client_(std::make_shared<Logger>("http.client", Level::Debug,
                                         std::vector<std::shared_ptr<Sink>>{sink_}),
                "tavri-play", "1.2.3") {}

  static std::string base() { return "http://127.0.0.1:" + std::to_string(http_port_); }

  ClientRequest request(std::string method, std::string url) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    // Bounds each test's wait if the peer does not answer; tests about time set their own value.
    r.timeout = std::chrono::seconds(20);
    return r;
  }

  static json echoed(const Result<ClientResponse>& res) {
    // A failed request becomes an object with an "error" field, so a later comparison fails and
    // can print the reason. Text that is not JSON gives a discarded value and not an exception.
    if (!res) return json::object({{"error", res.Err().Text()}});
    return json::parse(res->body, nullptr, false);
  }

  // Static because the suite's setup runs without a fixture object, and the peer is shared between
  // tests.
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string cert_, key_;
  static inline pid_t peer_pid_ = -1;
  static inline int peer_in_ = -1;
  static inline int http_port_ = 0, https_port_ = 0, mtls_port_ = 0;

  std::shared_ptr<CaptureSink> sink_;
  HttpClient client_;
};

TEST(URLTest, JoinsAndEncodes) {
  struct Case {
    std::string scheme, host, port, path;
    QueryPairs query;
    std::string want;
  };
  // A space becomes %20 in the path but + in the query, and an IPv6 host gets brackets. Query
  // pairs are sorted by key, while equal keys keep their given order: k=2, a=, k=1 becomes
  // a=&k=2&k=1.
  const Case cases[] = {
      {"http", "127.0.0.1", "8080", "/api/v1/info", {}, "http://127.0.0.1:8080/api/v1/info"},
      {"https", "dev.local", "443", "", {}, "https://dev.local:443"},
      {"http", "h", "1", "v1/x", {}, "http://h:1/v1/x"},
      {"http", "h", "1", "/a b/c%d", {}, "http://h:1/a%20b/c%25d"},
      {"http", "::1", "8080", "/x", {}, "http://[::1]:8080/x"},
      {"http", "h", "1", "/p", {{"b", "2"}, {"a", "1"}, {"c", "3"}}, "http://h:1/p?a=1&b=2&c=3"},
      {"http", "h", "1", "/p", {{"q", "a b&c=d"}}, "http://h:1/p?q=a+b%26c%3Dd"},
      {"http",
       "h",
       "1",
       "/p",
       {{"room", "Küche"}, {"a b", "x/y"}},
       "http://h:1/p?a+b=x%2Fy&room=K%C3%BCche"},
      {"http", "h", "1", "/p", {{"k", "2"}, {"a", ""}, {"k", "1"}}, "http://h:1/p?a=&k=2&k=1"},
      {"http", "h", "1", "", {{"a", "1"}}, "http://h:1?a=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URL(c.scheme, c.host, c.port, c.path, c.query), c.want) << c.want;
  }
  EXPECT_EQ(URL("http", "127.0.0.1", std::uint16_t{9000}, "/x"), "http://127.0.0.1:9000/x");
}

TEST(URLTest, LoggableFormHidesSecrets) {
  // User info and the fragment are dropped and query values are masked, while a bare name such as
  // "flag" stays. An @ after the first slash belongs to the path and must not be taken for user
  // info.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1/p", "http://h:1/p"},
      {"https://user:pw@h:1/p?token=abc&a=1&flag", "https://h:1/p?token=REDACTED&a=REDACTED&flag"},
      {"http://h:1/p?x=1#frag", "http://h:1/p?x=REDACTED"},
      {"http://h:1/a@b", "http://h:1/a@b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LoggableURL(in), want);
}

TEST_F(HttpClientTest, SendsUserAgentAndHeadersAndReturnsTheAnswer) {
  EXPECT_EQ(HttpClient::New(nullptr, "name", "v9")->UserAgent(), "name/v9");

  // The query and the Authorization header both carry a secret. The peer must receive them
  // unchanged, while the log checks at the end must find neither.
  auto r = request("GET", base() + "/echo?token=hidden");
  r.headers.Add("Authorization", "Bearer s3cret-token");
  r.headers.Add("X-Custom", "a b");
  // A header with an empty value must arrive as such and not be dropped.
  r.headers.Add("X-Empty", "");
  auto res = client_.Do(r);
  ASSERT_TRUE(res) << res.Err().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("content-type"), "application/json");
  EXPECT_EQ(res->headers.Values("X-Peer"), (std::vector<std::string>{"stdlib", "second"}));
  const json doc = echoed(res);
  // The peer lists each header's values in an array, so a single element also shows that the
  // header was not sent twice.
  EXPECT_EQ(doc["headers"]["user-agent"], json::array({"tavri-play/1.2.3"}));
  EXPECT_EQ(doc["headers"]["authorization"], json::array({"Bearer s3cret-token"}));
  EXPECT_EQ(doc["headers"]["x-custom"], json::array({"a b"}));
  EXPECT_EQ(doc["headers"]["x-empty"], json::array({""}));
  EXPECT_EQ(doc["query"], "token=hidden");

  // A User-Agent of the request's own replaces the client's.
  auto own = request("GET", base() + "/echo");
  own.headers.Set("User-Agent", "probe/0");
  EXPECT_EQ(echoed(client_.Do(own))["headers"]["user-agent"], json::array({"probe/0"}));

  const std::string log = sink_->Text();
  EXPECT_NE(log.find("GET " + base() + "/echo?token=REDACTED status[200] duration["),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
}

TEST_F(HttpClientTest, MethodsCarryTheirBodies) {
  for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    auto r = request(method, base() + "/echo");
    // GET and DELETE get a body as well, so a client that sends one for some methods only would
    // fail here.
    r.body = R"({"from":")" + method + R"(","n":1})";
    r.headers.Set("Content-Type", "application/json");
    const json doc = echoed(client_.Do(r));
    EXPECT_EQ(doc["method"], method) << doc.dump();
    EXPECT_EQ(doc["body"], r.body) << method;
    EXPECT_EQ(doc["headers"]["content-type"], json::array({"application/json"})) << method;
    EXPECT_EQ(doc["headers"]["content-length"], json::array({std::to_string(r.body.size())}))
        << method;
  }
  // A body-carrying method with no body still says so; no form type is invented.
  for (const std::string method : {"POST", "PUT", "PATCH"}) {
    const json doc = echoed(client_.Do(request(method, base() + "/echo")));
    EXPECT_EQ(doc["method"], method);
    EXPECT_EQ(doc["headers"]["content-length"], json::array({"0"})) << method;
    EXPECT_FALSE(doc["headers"].contains("content-type")) << method;
    EXPECT_FALSE(doc["headers"].contains("expect")) << method;
  }
  // HEAD announces a length over the body limit but brings no body.
  auto head_request = request("HEAD", base() + "/bytes?n=2048");
  // The limit of 1024 is below the announced 2048, yet the request must succeed, as no body bytes
  // arrive to count.
  head_request.body_limit = 1024;
  auto head = client_.Do(head_request);
  ASSERT_TRUE(head) << head.Err().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "2048");
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
  // An error status is still an answer, so the Result holds a value; its error side is for
  // requests that got no usable answer.
  for (int status : {201, 404, 503}) {
    auto res = client_.Do(request("POST", base() + "/echo?status=" + std::to_string(status)));
    ASSERT_TRUE(res) << res.Err().Text();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(echoed(res)["path"], "/echo");
  }
}

TEST_F(HttpClientTest, FollowsRedirectsUnlessTold) {
  auto followed = client_.Do(request("GET", base() + "/redirect"));
  ASSERT_TRUE(followed) << followed.Err().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->headers.Values("X-Peer").size(), 2u);  // only the final answer's fields
  // Location belongs to the redirect, so finding it here would mean that headers of both answers
  // were mixed.
  EXPECT_FALSE(followed->headers.Has("Location"));
  EXPECT_EQ(echoed(followed)["path"], "/echo");

  auto r = request("GET", base() + "/redirect");
  // Zero means that the redirect itself is returned, which lets a caller see its status and
  // target.
  r.max_redirects = 0;
  auto kept = client_.Do(r);
  ASSERT_TRUE(kept) << kept.Err().Text();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("Location"), "/echo");
}

TEST_F(HttpClientTest, TimeOutIsAnError) {
  auto r = request("GET", base() + "/sleep?s=10");
  // Far below the 10 seconds the peer is told to sleep, so the limit is sure to run out first.
  r.timeout = std::chrono::milliseconds(300);
  auto res = client_.Do(r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.Err(), ErrTimeout)) << res.Err().Text();
  EXPECT_TRUE(
      res.Err().Text().starts_with("GET " + base() + "/sleep?s=REDACTED: Operation timed out"))
      << res.Err().Text();
}

TEST_F(HttpClientTest, AnswerOverTheLimitIsRefused) {
  // With a declared length (refused before the body) and without one (counted as it comes).
  for (const std::string extra : {"", "&nolength=1"}) {
    auto r = request("GET", base() + "/bytes?n=2048" + extra);
    r.body_limit = 1024;
    auto res = client_.Do(r);
    ASSERT_FALSE(res) << extra;
    EXPECT_TRUE(Is(res.Err(), ErrBodyTooLarge));
    EXPECT_EQ(res.Err().Text(),
              "GET " + LoggableURL(r.url) + ": answer body larger than 1024 bytes");

    // Exactly 1024 bytes must pass: the limit is the largest size allowed, not the first one
    // refused.
    r.url = base() + "/bytes?n=1024" + extra;
    auto fits = client_.Do(r);
    ASSERT_TRUE(fits) << fits.Err().Text();
    EXPECT_EQ(fits->body, pattern(1024));
  }
}

TEST_F(HttpClientTest, StreamsADownloadToAFileWithProgress) {
  // 3145735 bytes, an odd size that leaves a partial block at the end.
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 7;
  for (const bool with_length : {true, false}) {
    const std::string path = *dir_ / "firmware.bin";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    auto r = request(
        "GET", base() + "/bytes?n=" + std::to_string(kSize) + (with_length ? "" : "&nolength=1"));
    r.body_limit = 1024;  // applies to buffered answers only
    auto res = client_.Stream(
        r,
        [&](std::string_view chunk) {
          file.write(chunk.data(), std::streamsize(chunk.size()));
          // The stream turns false after a failed write, and the returned error is how a sink
          // tells the client to stop.
          return file ? Error() : Errorf("write {}", path);
        },
        [&](std::uint64_t got, std::optional<std::uint64_t> total) {
          seen.emplace_back(got, total);
          return true;
        });
    file.close();
    ASSERT_TRUE(res) << res.Err().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    // The bytes went to the sink, so the body stays empty and this counter is what tells the size.
    EXPECT_EQ(res->received, kSize);
    EXPECT_TRUE(testing::ReadFile(path) == pattern(kSize)) << "file content differs";
    ASSERT_GT(seen.size(), 1u);
    // Progress is a running total that grows with every call and not the size of the latest chunk.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
    // Without a declared length the total stays unknown to the end, even when the last byte is in.
    const std::optional<std::uint64_t> total =
        with_length ? std::optional<std::uint64_t>(kSize) : std::nullopt;
    EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{kSize}, total));
  }
}

// A relayed body needs the answer's head before its first piece: given
// once, before any piece, only for a 2xx answer; an error there stops it.
TEST_F(HttpClientTest, StreamGivesTheHeadBeforeTheFirstPiece) {
  std::vector<std::string> order;
  HeadSink head = [&](const ClientResponse& h) {
    order.push_back("head " + std::to_string(h.status) + " " + h.headers.Get("Content-Length"));
    return Error();
  };
  BodySink sink = [&](std::string_view) {
    // The number of chunks varies from run to run, so a run of them is recorded as one entry. A
    // head that came late or twice would still add an entry of its own.
    if (order.empty() || order.back() != "piece") order.push_back("piece");
    return Error();
  };
  auto res = client_.Stream(request("GET", base() + "/bytes?n=100000"), head, sink);
  ASSERT_TRUE(res) << res.Err().Text();
  EXPECT_EQ(order, (std::vector<std::string>{"head 200 100000", "piece"}));

  order.clear();
  auto missing = client_.Stream(request("GET", base() + "/nothing-here"), head, sink);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status, 200);
  // Neither callback ran: for an answer outside 2xx the caller gets the result and nothing to
  // relay.
  EXPECT_TRUE(order.empty());

  HeadSink refuse = [](const ClientResponse&) { return Error::New("not this one"); };
  auto stopped = client_.Stream(request("GET", base() + "/bytes?n=100000"), refuse, sink);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.Err().Text().find("not this one"), std::string::npos) << stopped.Err().Text();
}

TEST_F(HttpClientTest, ProgressCallbackAbortsTheDownload) {
  std::string got;
  int calls = 0;
  auto res = client_.Stream(
      request("GET", base() + "/bytes?n=4000000"),
      [&](std::string_view chunk) {
        got.append(chunk);
        return Error();
      },
      [&](std::uint64_t, std::optional<std::uint64_t>) { return ++calls < 2; });
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.Err(), ErrAborted)) << res.Err().Text();
  EXPECT_EQ(res.Err().Text(), "GET " + base() + "/bytes?n=REDACTED: request aborted");
  EXPECT_EQ(calls, 2);
  EXPECT_LT(got.size(), 4000000u);
}

TEST_F(HttpClientTest, StreamKeepsAnErrorAnswerAndReportsSinkFailures) {
  bool sink_called = false;
  auto missing = client_.Stream(request("GET", base() + "/echo?status=404"), [&](std::string_view) {
    sink_called = true;
    return Error();
  });
  ASSERT_TRUE(missing) << missing.Err().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(sink_called);
  // The error answer's body is buffered in the result instead of going to the sink, so an error
  // page cannot end up in a downloaded file.
  EXPECT_EQ(echoed(missing)["path"], "/echo");

  auto full = client_.Stream(request("GET", base() + "/bytes?n=100000"),
                             [](std::string_view) { return Error::New("disk full"); });
  ASSERT_FALSE(full);
  // The sink's own message comes last, after the masked URL and the "write body" step.
  EXPECT_EQ(full.Err().Text(), "GET " + base() + "/bytes?n=REDACTED: write body: disk full");
}

TEST_F(HttpClientTest, StopFromAnotherThreadCancels) {
  std::stop_source stop;
  auto r = request("GET", base() + "/sleep?s=30");
  // Longer than the peer's 30 second sleep, so a timeout cannot be what ends this request.
  r.timeout = std::chrono::seconds(60);
  r.stop = stop.get_token();
  // Uses the stop source by reference. Being declared later, the thread is joined before that
  // source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto res = client_.Do(r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.Err(), ErrAborted)) << res.Err().Text();

  // Already stopped: nothing is sent.
  auto again = client_.Do(r);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.Err(), ErrAborted));
}

TEST_F(HttpClientTest, TlsVerificationIsOnUnlessTurnedOff) {
  const std::string url = "https://127.0.0.1:" + std::to_string(https_port_) + "/echo";
  auto verified = client_.Do(request("GET", url));
  ASSERT_FALSE(verified) << "a self-signed peer passed verification";
  EXPECT_TRUE(verified.Err().Text().starts_with("GET " + url + ": ")) << verified.Err().Text();
  // The message must name the certificate; without this check a refused connection would pass the
  // test as well.
  EXPECT_NE(verified.Err().Text().find("certificate"), std::string::npos) << verified.Err().Text();

  struct Case {
    const char* name;
    bool insecure;
    std::string ca;
  };
  // Two ways to accept the self-signed peer: skip verification, or keep it on and trust the peer's
  // own certificate as the CA.
  for (const Case& c : {Case{"opt-out", true, ""}, Case{"ca file", false, cert_}}) {
    auto r = request("PUT", url);
    r.insecure_skip_verify = c.insecure;
    r.ca_file = c.ca;
    r.body = "over tls";
    auto res = client_.Do(r);
    ASSERT_TRUE(res) << c.name << ": " << res.Err().Text();
    EXPECT_EQ(echoed(res)["body"], "over tls") << c.name;
  }
}

TEST_F(HttpClientTest, ClientCertificateIsPresented) {
  auto r = request("GET", "https://127.0.0.1:" + std::to_string(mtls_port_) + "/echo");
  // Trusting the peer's certificate first means that the failure below comes from the missing
  // client certificate and not from verifying the peer.
  r.ca_file = cert_;
  EXPECT_FALSE(client_.Do(r)) << "the peer accepted a client without certificate";

  r.cert_file = cert_;
  r.key_file = key_;
  auto res = client_.Do(r);
  ASSERT_TRUE(res) << res.Err().Text();
  EXPECT_EQ(echoed(res)["client_subject"]["commonName"], "tavri-test");
}

TEST_F(HttpClientTest, ClosedPortIsAClearError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads back which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  close(fd);  // bound, never listening, now closed: nothing answers there

  auto res = client_.Do(request("DELETE", URL("http", "127.0.0.1", port, "/x")));
  ASSERT_FALSE(res);
  const std::string& text = res.Err().Text();
  EXPECT_TRUE(text.starts_with("DELETE http://127.0.0.1:" + port +
                               "/x: Failed to connect to 127.0.0.1 port " + port))
      << text;
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
}

TEST_F(HttpClientTest, RefusesHeadersThatBreakLines) {
  auto r = request("GET", base() + "/echo");
  // Sent as it stands, the line break would end this header and start a second one. The request
  // fails as a whole, and the error names the header without repeating its value.
  r.headers.Add("X-Bad", "a\r\nX-Injected: 1");
  auto res = client_.Do(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.Err().Text(), "GET " + base() + "/echo: invalid header \"X-Bad\"");
}

TEST_F(HttpClientTest, ConcurrentRequestsStayApart) {
  // Sized before the threads start: each writes to its own element, and the vector must not move
  // its elements meanwhile.
  std::vector<std::string> bodies(4);
  {
    // The threads are joined when this vector leaves its block, so the checks below read finished
    // strings.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 5; ++k) {
          auto r = request("POST", base() + "/echo");
          r.body = "thread " + std::to_string(i) + " call " + std::to_string(k);
          // A failed request has no "body" field and adds "?", which breaks the comparison. The
          // fixed order of calls within a thread makes the expected text predictable.
          bodies[i] += echoed(client_.Do(r)).value("body", std::string("?")) + ";";
        }
      });
    }
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string want;
    for (int k = 0; k < 5; ++k)
      want += "thread " + std::to_string(i) + " call " + std::to_string(k) + ";";
    EXPECT_EQ(bodies[i], want);
  }
}

}  // namespace
}  // namespace tavri::toolkit::http
