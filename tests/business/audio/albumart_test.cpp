// Album art against media-sim on loopback: the address fence as a table,
// covers from a URL and from a device path, every refusal leaving no file,
// the present-file refresh, the queue, and the age-limited cleanup. The
// downloads here let loopback through an injected filter; the real filter
// meets real listeners in albumart_netns_test.
#include "business/audio/albumart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "media_sim.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/http/static_files.hpp"

namespace tavri::business::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file below `dir` (temporary ones included), as relative paths.
std::vector<std::string> filesIn(const fs::path& dir) {
  // The error_code overload keeps a missing folder from throwing: the iterator then starts at its
  // end and the list comes back empty, so a deleted directory reads the same as one without files.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    // Paths are relative to `dir`, so a file in a subfolder shows up as "sub/name". Directories
    // are left out, which lets an empty subfolder still count as no files.
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order; without the sort, comparing with a literal list would
  // fail at random.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the nanosecond part of the file time, so a test can compare the result for equality with
// the manual clock instead of allowing a margin.
std::chrono::system_clock::time_point mtimeOf(const std::string& path) {
  // Zeroed first, so a path that cannot be read gives the epoch, far from the manual clock's time,
  // and not leftover stack bytes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Splits the time into whole seconds and the nanoseconds left over: 1.5 s is 1500000000 ns, which
// gives tv_sec 1 and tv_nsec 500000000. This holds for times from the epoch on; an earlier time
// could leave a negative remainder, which utimensat does not take.
void setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(ns % 1000000000);
  // utimensat reads the access time from the first entry and the modification time from the
  // second. Only the second matters to mtimeOf, but both must be filled in.
  times[1] = times[0];
  // A fatal assertion needs a function returning void, and it leaves only this helper: the calling
  // test carries on with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The expected id comes from Python's uuid module, so it is checked against an independent
// implementation. The 3 that opens the third group (30a0) is the UUID version for MD5 names. An id
// that changed here would no longer match pictures already stored under the old one.
TEST(TrackID, NameBasedMd5InTheUrlNamespace) {
  // python3 -c 'import uuid; print(uuid.uuid3(uuid.NAMESPACE_URL, "Miles DavisKind of Blue"))'
  EXPECT_EQ(TrackID("Miles Davis", "Kind of Blue"), "2cc9b71b-2db1-30a0-8c14-f82bf75cec99");
  // No separator: only the joined text counts.
  EXPECT_EQ(TrackID("Miles Davis", "Kind of Blue"), TrackID("Miles DavisKind", " of Blue"));
}

TEST(CheckCoverAddress, RefusesWhatAnOutsideUrlMustNotReach) {
  // The second address appears in the table only in its IPv6-mapped form, so matching it needs
  // more than a comparison of strings.
  const std::vector<std::string> own{"198.51.100.7", "192.0.2.44"};
  const struct {
    std::string ip;
    std::string want;  // "" when allowed
  } cases[] = {
      {"203.0.113.10", ""},
      {"8.8.8.8", ""},
      {"172.32.0.1", ""},
      {"2001:db8::5", ""},
      {"127.0.0.1", "address 127.0.0.1 is loopback"},
      {"127.9.8.7", "address 127.9.8.7 is loopback"},
      {"::1", "address ::1 is loopback"},
      {"::ffff:127.0.0.1", "address ::ffff:127.0.0.1 is loopback"},
      {"0.0.0.0", "address 0.0.0.0 is unspecified"},
      {"::", "address :: is unspecified"},
      {"10.0.0.1", "address 10.0.0.1 is private"},
      {"172.16.5.4", "address 172.16.5.4 is private"},
      {"172.31.255.255", "address 172.31.255.255 is private"},
      {"192.168.1.1", "address 192.168.1.1 is private"},
      {"fd12::1", "address fd12::1 is private"},
      {"169.254.169.254", "address 169.254.169.254 is link-local"},
      {"fe80::1", "address fe80::1 is link-local"},
      {"198.51.100.7", "address 198.51.100.7 is the console's own"},
      {"::ffff:192.0.2.44", "address ::ffff:192.0.2.44 is the console's own"},
      {"localhost", "address \"localhost\" is not numeric"},
  };
  for (const auto& c : cases) {
    // An Error is true when it is set, so an allowed address becomes the empty text that the table
    // uses for "allowed".
    const Error err = CheckCoverAddress(c.ip, own);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.ip;
  }
}

// Fixture in which each test has its own simulator, folder, log and clock, so request counts and
// file lists start from nothing. The members are built in the order declared: the logger needs the
// sink and the client needs the logger.
class AlbumArtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test asks for the address
    // of a listener that does not exist, which would throw.
    ASSERT_TRUE(sim_.Ready()) << "media-sim did not start";
    fs::create_directories(folder());
  }

  std::string folder() const { return dir_ / "albumart"; }
  // A cover is stored under its bare track id, without an extension. The cleanup test also passes
  // names such as "sub/stale" to reach a subfolder.
  std::string file(const std::string& track) const { return folder() + "/" + track; }

  // A downloader whose cover URLs may reach loopback (no namespace here).
  std::unique_ptr<Downloader> downloader(DownloaderOptions opt = {}) {
    // These three are overwritten whatever the caller passed; the other options, such as the
    // timeout, are kept.
    opt.folder = folder();
    opt.ca_file = sim_.CAFile();
    // The downloader holds a plain pointer to the fixture's clock, so it must not outlive the
    // fixture. The tests keep it in a local variable, which is gone before the members are.
    opt.clock = &clock_;
    if (!opt.url_filter) {
      opt.url_filter = [](const std::string& ip) -> Error {
        if (ip == "127.0.0.1") return {};
        return Errorf("address {} is not 127.0.0.1", ip);
      };
    }
    return std::make_unique<Downloader>(client_, log_, std::move(opt));
  }
  // The log grows over the whole test. To look at one step, take the size before it and cut the
  // text there afterwards.
  std::string logText() const { return sink_->Text(); }

  // The tests address the listeners by position: 0 is plain HTTP, 1 is TLS, and 2 is the one the
  // default filter refuses. Port 0 lets the system choose a free port.
  testing::MediaSim sim_{{"http:127.0.0.1:0", "https:127.0.0.1:0", "http:127.0.0.2:0"}};
  testing::TempDir dir_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<toolkit::Logger> log_ = testing::MemoryLogger("albumart", sink_);
  std::shared_ptr<Client> client_ =
      std::make_shared<Client>(toolkit::http::HttpClient::New(nullptr, "tavri-play", "test"), log_);
  // 480000 hours are 20000 whole days after the epoch. Having no fraction of a second, the time
  // survives the trip through a file's timestamp unchanged, and it stands still during a test.
  toolkit::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
};

TEST_F(AlbumArtTest, ClientBuildsRequestsAndReportsUnexpectedStatus) {
  // The path is percent-encoded while a space in the query becomes a plus sign, and the query is
  // ordered by name: z is given first but a comes out first.
  EXPECT_EQ(Client::URL("http", "10.1.2.3", "80", "/a b", URLOptions{{{"z", "1"}, {"a", "x y"}}}),
            "http://10.1.2.3:80/a%20b?a=x+y&z=1");
  auto req = client_->Request(sim_.Base(0) + "/status/404", "GET");
  ASSERT_TRUE(req) << req.Err().Text();
  EXPECT_EQ(req->headers.Get("Content-Type"), "application/json");
  // The second argument is the status the caller expects; any other answer becomes an error that
  // Is can match by kind and whose text carries the status and the body.
  const Error err = client_->Do(*req, 200);
  EXPECT_TRUE(Is(err, ErrUnexpectedStatusCode));
  EXPECT_EQ(err.Text(), "unexpected status code: 404, body: X");

  // A malformed URL already fails while the request is being built, so there is nothing to pass to
  // Do.
  auto bad = client_->Request("not a url", "GET");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Text(), "insantiating request: invalid URL \"not a url\"");

  // A JSON answer decoded into the caller's value.
  auto ctl =
      client_->Request("http://127.0.0.1:" + sim_.control + "/files", "GET",
                       RequestOptions{std::nullopt, "text/plain", {{"X-Probe", {"1", "2"}}}});
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->headers.Get("Content-Type"), "text/plain");
  // The two values given for one header stay separate entries and are not joined into one.
  EXPECT_EQ(ctl->headers.Values("X-Probe").size(), 2u);
  nlohmann::json decoded;
  ExchangeOptions ex;
  // Do writes through this pointer, so the value must live until the call returns.
  ex.decode = &decoded;
  ASSERT_FALSE(client_->Do(*ctl, 200, ex));
  // The expected digest comes from a separate curl query for the name a, while the request above
  // gave no name; the match relies on the simulator using a by default.
  EXPECT_EQ(decoded["png"]["sha256"], sim_.Sha256("a", "png"));
}

TEST_F(AlbumArtTest, CoverUrlsAndDevicePathsAreStoredByteExact) {
  auto dl = downloader();
  const std::string tls = sim_.Base(1) + "/cover/blue.png?token=secret";
  // The device address passed here has no listener of its own. The download can only succeed
  // because a full cover URL takes its host from the URL and ignores the device.
  dl->Fetch(tls, "t-url", "127.0.0.9", "80");
  dl->Fetch(sim_.Base(0) + "/cover/green.jpg", "t-jpg", "127.0.0.9", "80");
  const std::string port = sim_.Base(0).substr(sim_.Base(0).rfind(':') + 1);
  dl->Fetch("/cover/red.png", "t-device", "127.0.0.1", port);

  EXPECT_EQ(testing::FileSha256(file("t-url")), sim_.Sha256("blue", "png"));
  EXPECT_EQ(testing::FileSha256(file("t-jpg")), sim_.Sha256("green", "jpg"));
  EXPECT_EQ(testing::FileSha256(file("t-device")), sim_.Sha256("red", "png"));
  // The exact list also shows that no temporary file stayed behind next to the three covers.
  EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"t-device", "t-jpg", "t-url"}));
  const std::string text = logText();
  // Query values never reach the log.
  EXPECT_NE(text.find("retrieving spotify album art from " + sim_.Base(1) +
                      "/cover/blue.png?token=REDACTED"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(
      text.find("retrieving airplay album art from http://127.0.0.1:" + port + "/cover/red.png"),
      std::string::npos);
  EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
}

TEST_F(AlbumArtTest, APresentPictureIsOnlyTouched) {
  auto dl = downloader();
  const std::string track = TrackID("Artist", "Album");
  // These bytes are not a picture, so finding them unchanged after Fetch proves that nothing was
  // written over them.
  testing::WriteFile(file(track), "old picture");
  // At 30 hours the file is past the 24-hour limit the cleanup test uses. The touch is what keeps
  // a cover still in use from being removed by age.
  setMtime(file(track), clock_.Now() - 30h);
  sim_.Control("DELETE", "/requests");

  // A second track of the same album: same id, nothing fetched.
  dl->Fetch(sim_.Base(0) + "/cover/x.png", track, "127.0.0.1", "80");
  EXPECT_EQ(testing::ReadFile(file(track)), "old picture");
  EXPECT_EQ(mtimeOf(file(track)), clock_.Now());
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_NE(logText().find("[debug] albumart - album art already present, skipping download"),
            std::string::npos)
      << logText();
}

TEST_F(AlbumArtTest, EveryRefusalLogsAndLeavesNoFile) {
  DownloaderOptions opt;
  opt.timeout = 1s;  // the stalled answer's cap, short for the test
  auto dl = downloader(opt);
  // Each case must fail at its own stage: the scheme, the address, the status, the declared type,
  // the actual bytes, the size or the time limit. The wanted texts without a closing quote stop
  // early on purpose, because what follows comes from the transfer library or the answer's body.
  const std::string b = sim_.Base(0);
  const std::string port = b.substr(b.rfind(':') + 1);
  const std::string other = sim_.Base(2);
  const struct {
    std::string cover;
    std::string ip;  // the device
    std::string want;
  } cases[] = {
      {"/cover/missing", "127.0.0.1",
       "retrieving airplay album art: \"unexpected status code: 404, body: 404 page not "
       "found\\n\""},
      {b + "/status/500", "",
       "retrieving spotify album art: \"unexpected status code: 500, body: X\""},
      {b + "/html", "",
       "retrieving spotify album art: \"answer type \\\"text/html\\\" is not an image\""},
      {b + "/disguised", "",
       "retrieving spotify album art: \"answer bytes are \\\"text/html\\\", not an image\""},
      {b + "/big?mib=6", "",
       "retrieving spotify album art: \"download: saving file: answer body larger than 5242880 "
       "bytes\""},
      {b + "/stall?seconds=30", "",
       "retrieving spotify album art: \"exec http do: GET " + b +
           "/stall?seconds=REDACTED: Operation timed out"},
      {"ftp://127.0.0.1:" + port + "/cover/a.png", "",
       "retrieving spotify album art: \"cover URL scheme \\\"ftp\\\" is not http or https\""},
      {b + "/redirect?to=" + other + "/cover/a.png", "",
       "retrieving spotify album art: \"exec http do: GET " + b +
           "/redirect?to=REDACTED: address refused: address 127.0.0.2 is not 127.0.0.1\""},
      // A device answers its own covers only: no redirect is followed.
      {"/redirect-to/" + sim_.HostPort(0) + "/cover/a.png", "127.0.0.1",
       "retrieving airplay album art: \"unexpected status code: 302, body: \""},
      // "@host" cannot move a device path to another host.
      {"@" + sim_.HostPort(2) + "/cover/a.png", "127.0.0.1",
       "retrieving airplay album art: \"unexpected status code: 404"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::size_t seen = logText().size();
    // A new track id for each case keeps one case from being answered by a file that another left.
    // The device port is passed every time but only matters to covers given as a path.
    dl->Fetch(c.cover, "t" + std::to_string(n++), c.ip, port);
    const std::string lines = logText().substr(seen);
    EXPECT_NE(lines.find("[error] albumart - " + c.want), std::string::npos) << c.cover << "\n"
                                                                             << lines;
    EXPECT_TRUE(filesIn(folder()).empty()) << c.cover;
  }
  // Counting accepted connections is stricter than looking at the request log, since a connection
  // that never sent a request would show up here too.
  EXPECT_EQ(sim_.Connections(2), 0);  // the "@host" and redirect targets were never dialled
  for (const auto& r : sim_.Requests()) EXPECT_NE(r["listener"], other) << r.dump();
}

TEST_F(AlbumArtTest, RetrieveQueuesOncePerTrackAndReturnsAtOnce) {
  auto dl = downloader();
  sim_.Control("DELETE", "/requests");
  // Whether a repeat finds the track still queued or its file already stored, the simulator must
  // see a single request.
  for (int i = 0; i < 3; ++i) dl->Retrieve(sim_.Base(0) + "/cover/q.png", "t-q", "127.0.0.1", "80");
  // Retrieve returns before the download is done, so the file can only be checked after Wait.
  dl->Wait();
  EXPECT_EQ(testing::FileSha256(file("t-q")), sim_.Sha256("q", "png"));
  EXPECT_EQ(sim_.Requests().size(), 1u) << sim_.Requests().dump();

  // Stopped: a stalled transfer is cancelled and nothing more is queued.
  dl->Retrieve(sim_.Base(0) + "/stall?seconds=30", "t-stall", "127.0.0.1", "80");
  // The answer would stall for 30 seconds. Stop has to break it off, and the Retrieve after it
  // must be dropped without an error for the caller.
  dl->Stop();
  dl->Retrieve(sim_.Base(0) + "/cover/late.png", "t-late", "127.0.0.1", "80");
  dl->Wait();
  EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"t-q"});
}

TEST_F(AlbumArtTest, CleanupRemovesOnlyPicturesPastTheAge) {
  auto dl = downloader();
  fs::create_directories(folder() + "/sub");
  // The ages lie one hour to either side of the 24-hour limit, once in the folder itself and once
  // below it.
  const struct {
    std::string name;
    std::chrono::hours age;
    bool kept;
  } cases[] = {{"fresh", 23h, true},
               {"stale", 25h, false},
               {"sub/stale", 25h, false},
               {"sub/fresh", 1h, true}};
  for (const auto& c : cases) {
    testing::WriteFile(file(c.name), c.name);
    // Has to come after the write, which sets the modification time to the real clock's.
    setMtime(file(c.name), clock_.Now() - c.age);
  }
  // Cleanup only builds the job to be run by a schedule; the second pair of parentheses runs it
  // here.
  dl->Cleanup(24)();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(file(c.name)), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(folder() + "/sub"));
  const std::string text = logText();
  EXPECT_NE(text.find("[info] albumart - running cron: cleaning up album art older than 24 hours"),
            std::string::npos);
  EXPECT_NE(text.find("[debug] albumart - removing file[" + file("stale") + "]"), std::string::npos)
      << text;

  DownloaderOptions missing;
  auto gone = downloader(missing);
  // Removed only after the downloader exists, so the job meets a folder that vanished later. It
  // must log the failure and return, not throw.
  fs::remove_all(folder());
  gone->Cleanup(24)();
  EXPECT_NE(logText().find("[error] albumart - walking album art dir: \"walkdir func: "),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace tavri::business::audio

namespace tavri::business::audio {
namespace {

// The album-art route serves a cover (named without extension) as the
// picture its bytes are.
TEST_F(AlbumArtTest, StaticRouteServesTheSniffedPictureType) {
  auto dl = downloader();
  dl->Fetch(sim_.Base(0) + "/cover/s.png", "t-png", "", "80");
  dl->Fetch(sim_.Base(0) + "/cover/s.jpg", "t-jpg", "", "80");
  // The handler strips the route's prefix and looks up the rest of the path in the folder, so the
  // track id is the last part of the URL.
  auto handler = toolkit::http::StaticFiles("/api/v1/albumart/", folder());
  for (const auto& [name, want] :
       {std::pair{"t-png", "image/png"}, std::pair{"t-jpg", "image/jpeg"}}) {
    toolkit::http::Request req;
    req.method = "GET";
    req.path = std::string("/api/v1/albumart/") + name;
    toolkit::http::Response resp;
    handler(req, resp);
    EXPECT_EQ(resp.status, 200) << name;
    // The file names carry no extension, so the type can only have come from the content.
    EXPECT_EQ(resp.headers.Get("Content-Type"), want) << name;
  }
}

}  // namespace
}  // namespace tavri::business::audio
