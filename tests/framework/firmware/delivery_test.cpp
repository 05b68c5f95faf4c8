// The firmware file delivery against firmware-sim over TLS, with curl as the
// device fetching from the service's own HTTP server.
#include "framework/firmware/delivery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware_sim.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/body_stream.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"

namespace tavri::framework::firmware {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FirmwareSim;
using testing::Shell;

// The size of the simulated image. The break and stall points in the tests must stay below it, and
// the expected log lines spell it out as 300000.
constexpr int kSize = 300000;
// The image's path on the simulator, which also serves as the key for its request counts, its
// image list and its faults.
constexpr char kData[] = "/data/FEN/fen-2.0.0.bin";

// What the device got.
struct Fetched {
  int status = 0;
  // Starts at -1, so output that could not be parsed does not pass for curl's success code 0.
  int curl_exit = -1;  // 0: the body ended cleanly
  std::string headers;
  std::string body_sha_b64;
  std::size_t size = 0;
  std::string body;

  // Looks a name up without regard to case in the header dump written by curl. The status line has
  // no colon and is skipped; colon + 2 steps over the colon and the blank after it. A missing
  // header gives "", which tests use to check for absence.
  std::string Header(const std::string& name) const {
    std::istringstream in(headers);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (toolkit::http::EqualFold(line.substr(0, colon), name)) return line.substr(colon + 2);
    }
    return "";
  }
};

// Puts the delivery between two real peers: firmware-sim as the upstream and curl as the device.
// SetUp leaves the delivery unbuilt, so a test can first plant files in the cache directory and
// then call start().
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two releases: a FEN image of known size, and a TPL-PORT one whose published checksum cannot
    // match its data.
    sim_ = std::make_unique<FirmwareSim>(json::array(
        {json{{"product", "FEN"}, {"platform", "fen"}, {"version", "2.0.0"}, {"size", kSize}},
         json{{"product", "TPL-PORT"},
              {"platform", "tpl-port"},
              {"version", "2.1.0"},
              {"checksum", "wrong"}}}));
    // After a skip the test body does not run but TearDown still does, with server_ null; hence
    // the check there.
    if (!sim_->Ready()) GTEST_SKIP() << "firmware-sim did not start (python3 and openssl needed)";
    // The handler reads delivery_ when a request comes in, so the route can be registered before
    // start() creates the object.
    router_.GET("/fw/{product}/{file}", [this](toolkit::http::Context& c) { serve(c); });
    router_.GET("/ping", [](toolkit::http::Context& c) { c.Raw(200, {}, "pong"); });
  }

  void TearDown() override {
    // The server stops first because its route reaches into delivery_, which is destroyed next.
    if (server_) server_->Stop();
    delivery_.reset();
    runtime_.Stop();
  }

  // The delivery as the public route uses it: a deferred answer, an error
  // text while nothing was sent.
  void serve(toolkit::http::Context& c) {
    // Shared by the response and the callback, so it lives until the later of the two lets go. It
    // is attached before Retrieve is called, which keeps things right even if the callback runs at
    // once.
    auto deferred = std::make_shared<toolkit::http::Deferred>();
    c.Resp.deferred = deferred;
    delivery_->Retrieve(c.Req, c.Req.Var("product"), c.Req.Var("file"),
                        [deferred](Result<toolkit::http::Response> r) {
                          if (r) return deferred->Complete(std::move(*r));
                          toolkit::http::Response e;
                          // The error text becomes the whole body, and the fault tests compare it
                          // literally. Anything but a missing file, an unknown product included,
                          // turns into 500.
                          e.Write(Is(r.Err(), ErrFileNotFound) ? 404 : 500, r.Err().Text());
                          deferred->Complete(std::move(e));
                        });
  }

  // Builds the upstream side with metadata and downloads both pointed at the simulator. The stall
  // time-out can be shortened so that a test of a hanging download does not take a minute.
  std::shared_ptr<Liaison> liaison(std::chrono::seconds stall = std::chrono::seconds(60)) {
    FWConf conf;
    conf.dir = dir_.Path().string();
    // The key is the lower-case name used in the device's URL, while "FEN" is the product name
    // upstream, as in kData.
    conf.sku["fen"] = Product{"FEN", "fen", ">=1.0.0"};
    conf.sku["tpl-port"] = Product{"TPL-PORT", "tpl-port", ">=1.0.0"};
    conf.metadata_host = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(sim_->port)};
    conf.download_host = conf.metadata_host;
    LiaisonOptions o;
    // The simulator's certificate is checked against its own CA rather than the system's.
    o.ca_file = sim_->CAFile();
    o.download_stall_timeout = stall;
    return std::make_shared<Liaison>(testing::MemoryLogger("FirmwareManager", sink_),
                                     toolkit::http::HttpClient::New(nullptr, "tavri-play", "1.0.0"),
                                     conf, "", "release", o);
  }

  void start(std::chrono::seconds stall = std::chrono::seconds(60)) {
    // The delivery must exist before the server accepts its first request, as serve() uses it
    // without a null check.
    delivery_ = std::make_unique<FileDelivery>(liaison(stall));
    toolkit::net::HttpServerOptions opt;
    opt.host = "127.0.0.1";
    server_ = std::make_unique<toolkit::net::HttpServer>(runtime_, opt, router_.AsResolver());
    ASSERT_FALSE(server_->Start());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  // The tag names the files that curl writes. Fetches running side by side need different tags, or
  // they would overwrite each other's headers and body.
  Fetched fetch(const std::string& path = "/fw/fen/fen-2.0.0.bin", const std::string& tag = "0") {
    const std::string h = out_ / ("h" + tag), b = out_ / ("b" + tag);
    // The shell prints the status code and then curl's exit code, such as "200 0", or "200 18"
    // when the body was cut short. Both are needed: the status is sent before the body, so it
    // stays 200 when a transfer breaks.
    const std::string got = Shell("curl -s -D " + h + " -o " + b + " -w '%{http_code}' " +
                                  url(path) + "; echo \" $?\"");
    Fetched f;
    std::istringstream in(got);
    in >> f.status >> f.curl_exit;
    f.headers = testing::ReadFile(h);
    f.body = testing::ReadFile(b);
    f.size = f.body.size();
    // Hashes the bytes the device stored, in the base64 form of the X-SHA256-Checksum header; -w0
    // keeps base64 from adding line breaks.
    f.body_sha_b64 = Shell("openssl dgst -sha256 -binary " + b + " | base64 -w0");
    return f;
  }

  // The simulator's own record of an image, which gives the tests an expected hash that does not
  // come from the code under test.
  json image(const std::string& path = kData) const {
    return sim_->ControlJson("GET", "/images")[path];
  }
  // Turns the simulator's hex digest into the header's form: 64 hex digits become 32 raw bytes and
  // then 44 base64 characters.
  std::string b64(const std::string& hex) const {
    return Shell("printf '%s' " + hex + " | xxd -r -p | base64 -w0");
  }
  // A device with the declared length may finish before the download does:
  // the cache is settled once nothing is in flight.
  void settle() const {
    // Gives up quietly after 500 rounds of 10 ms, about five seconds; a download still running
    // then shows up in the caller's own checks.
    for (int i = 0; i < 500 && delivery_->InFlight().Size() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Files in the cache, temporaries included.
  std::vector<std::string> cached() const {
    // Paths are relative to the cache directory and directories are left out, so an empty "fen"
    // folder counts as an empty cache. The iteration order is unspecified, which does not matter
    // while the expected lists hold at most one file.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_.Path()).string());
    return out;
  }
  std::string logs() const { return sink_->Text(); }
  bool logged(const std::string& text) const { return logs().find(text) != std::string::npos; }

  std::unique_ptr<FirmwareSim> sim_;
  // The device's files go to a directory of their own, so that cached() does not count them.
  testing::TempDir dir_, out_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  // Declared ahead of delivery_ and server_, so it is destroyed after them. The first 2 and second
  // 2 are fixed here for the whole fixture, and the concurrency test relies on so small a pool.
  toolkit::net::Runtime runtime_{2, 2};
  toolkit::http::Router router_;
  std::unique_ptr<FileDelivery> delivery_;
  std::unique_ptr<toolkit::net::HttpServer> server_;
};

TEST_F(DeliveryTest, DownloadsOnceThenServesTheCacheWithTheThreeHeaders) {
  start();
  const json img = image();
  const std::string sha_b64 = b64(img["sha256"].get<std::string>());
  // Both rounds must look the same to the device, although the first is fed by the download and
  // the second by the file on disk.
  for (const std::string tag : {"first", "cached"}) {
    const Fetched f = fetch("/fw/fen/fen-2.0.0.bin", tag);
    EXPECT_EQ(f.status, 200) << tag;
    EXPECT_EQ(f.curl_exit, 0) << tag;
    EXPECT_EQ(f.size, std::size_t(kSize)) << tag;
    EXPECT_EQ(f.Header("Content-Length"), std::to_string(kSize)) << tag;
    EXPECT_EQ(f.Header("X-SHA256-Checksum"), sha_b64) << tag;
    EXPECT_EQ(f.body_sha_b64, sha_b64) << tag;
    EXPECT_FALSE(f.Header("Content-Type").empty()) << tag;
    // The image starts with a readable line of 35 characters, newline included.
    EXPECT_EQ(f.body.substr(0, 35), "TAVRI-FW product=FEN version=2.0.0\n");
  }
  EXPECT_EQ(fetch().Header("Content-Type"), "application/octet-stream");
  // This was the third fetch, and still just one request for the image reached the simulator.
  EXPECT_EQ(sim_->Count(kData), 1);
  settle();
  // An exact list, so a temporary left beside the finished file would fail the test too.
  EXPECT_EQ(cached(), std::vector<std::string>{"fen/fen-2.0.0.bin"});
  EXPECT_TRUE(logged("new fw download initiated: sku[fen] file[fen-2.0.0.bin]"));
  EXPECT_TRUE(logged("[300000] of [300000] bytes written to file[" + (dir_ / "fen/fen-2.0.0.bin") +
                     "] and device[127.0.0.1:"));
  EXPECT_TRUE(
      logged("delivering pre-downloaded fw file to device: product[fen] file[fen-2.0.0.bin]"));
  EXPECT_TRUE(logged("[300000] of [300000] bytes written to device[127.0.0.1:"));
  EXPECT_TRUE(logged("final download report: [300000] of [300000] bytes transferred"));
}

TEST_F(DeliveryTest, ACorruptCachedFileIsReplacedByOneDownload) {
  fs::create_directories(dir_.Path() / "fen");
  // The planted file has the right size, so nothing but the checksum can tell it from the real
  // image.
  testing::WriteFile(dir_.Path() / "fen/fen-2.0.0.bin", std::string(kSize, 'x'));
  start();
  const Fetched f = fetch();
  settle();
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body_sha_b64, b64(image()["sha256"].get<std::string>()));
  EXPECT_EQ(sim_->Count(kData), 1);
  EXPECT_TRUE(logged(
      "delivering on disk fw file failed: \"file failed sha256 checksum\", attemping download "
      "from remote server..."));
  // The device's good copy is not enough: the bad file on disk must have been replaced as well.
  EXPECT_EQ(Shell("openssl dgst -sha256 -binary " + (dir_ / "fen/fen-2.0.0.bin") + " | base64 -w0"),
            f.body_sha_b64);
  // Corrupted again in place: the remembered checksum does not hide it.
  testing::WriteFile(dir_.Path() / "fen/fen-2.0.0.bin", std::string(kSize, 'y'));
  EXPECT_EQ(fetch().body_sha_b64, f.body_sha_b64);
  // One download for each of the two corruptions.
  EXPECT_EQ(sim_->Count(kData), 2);
}

TEST_F(DeliveryTest, StaleTemporariesAreClearedAtStart) {
  fs::create_directories(dir_.Path() / "fen");
  // A temporary carries a leading dot and a ".part-" suffix around the final name. keep.bin lacks
  // both and must survive, although it is no release file.
  testing::WriteFile(dir_.Path() / "fen/.fen-2.0.0.bin.part-Ab12Cd", "partial");
  testing::WriteFile(dir_.Path() / "fen/keep.bin", "other");
  start();
  EXPECT_EQ(cached(), std::vector<std::string>{"fen/keep.bin"});
}

TEST_F(DeliveryTest, OnlyTheReleaseFileIsServedOrFetched) {
  start();
  // Version 1.0.0 satisfies the configured ">=1.0.0" but is not the release on offer. The count
  // below shows that it was not even requested upstream.
  EXPECT_EQ(fetch("/fw/fen/fen-1.0.0.bin").status, 404);
  EXPECT_EQ(fetch("/fw/fen/..").status, 404);
  EXPECT_EQ(fetch("/fw/nosuch/x.bin").status, 500);
  EXPECT_EQ(sim_->Count("/data/FEN/fen-1.0.0.bin"), 0);
  EXPECT_TRUE(cached().empty());
}

// Each upstream fault: what the device sees, the text, and a cache without
// partial or unverified files afterwards.
TEST_F(DeliveryTest, UpstreamFaults) {
  // One second is well under the simulator's 20 s stall, so the time-out ends that case and not
  // the resumption of data.
  start(std::chrono::seconds(1));
  const std::string sha_b64 = b64(image()["sha256"].get<std::string>());
  struct Case {
    std::string name;
    json fault;
    // Stays 200 for faults in mid-body, since the status has gone out by then; just a fault before
    // the first byte can still become a 500.
    int status;
    // Independent of the image being right: with a declared length of 299000 the device gets
    // exactly that many bytes and a clean end, yet the hash is wrong.
    bool clean_end;             // the body ended cleanly at the device
    std::optional<bool> whole;  // the device got the right image (unset: either)
    bool kept;                  // the cache holds it afterwards
    std::string text;           // in the answer (error) or in the log
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"error status", {{"status", 503}, {"body", "maintenance"}}, 500, true, false, false,
       "error from remove server: maintenance"},
      {"break", {{"break_after", 100000}}, 200, false, false, false, "copying data: "},
      {"stall", {{"stall_after", 100000}, {"stall_ms", 20000}}, 200, false, false, false, "copying data: "},
      {"no length", {{"no_length", true}}, 200, true, true, false, "incomplete download, clearing file..."},
      // Every byte may reach the device before the abort, or not.
      {"long declared length", {{"declared_length", kSize + 1000}}, 200, false, std::nullopt, false,
       "copying data: "},
      {"short declared length", {{"declared_length", kSize - 1000}}, 200, true, false, false,
       "failed sha256 checksum"},
      {"delay before headers", {{"delay_ms", 300}}, 200, true, true, true, "new fw download initiated"},
      {"slow", {{"rate", 600000}}, 200, true, true, true, "new fw download initiated"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases and several expect the same text, such as "copying data: ".
    // Searching from this mark keeps an earlier case from satisfying a later one.
    const std::size_t mark = logs().size();
    sim_->Control("DELETE", "/faults");
    sim_->Control("PUT", std::string("/faults") + kData, c.fault.dump());
    const Fetched f = fetch();
    // The device can be done before the file is checked and renamed or removed, so the cache is
    // not looked at until nothing is in flight.
    settle();
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.curl_exit == 0, c.clean_end) << f.curl_exit;
    if (c.whole) {
      EXPECT_EQ(f.body_sha_b64 == sha_b64, *c.whole);
    }
    // With a 200 the body is image data, so the expected text must be in the log; with an error it
    // is the body itself.
    if (c.status == 200) {
      EXPECT_EQ(f.Header("X-SHA256-Checksum"), sha_b64);
      EXPECT_NE(logs().find(c.text, mark), std::string::npos) << logs().substr(mark);
    } else {
      EXPECT_EQ(f.body, c.text);
    }
    EXPECT_EQ(cached(),
              c.kept ? std::vector<std::string>{"fen/fen-2.0.0.bin"} : std::vector<std::string>{});
    EXPECT_EQ(delivery_->InFlight().Size(), 0u);
    // Without this a kept image would answer the next case from disk: "slow" follows "delay before
    // headers", which leaves one, and its fault would never be met.
    fs::remove_all(dir_.Path() / "fen");
  }
}

TEST_F(DeliveryTest, ANoLengthDownloadIsChunkedToTheDevice) {
  start();
  sim_->Control("PUT", std::string("/faults") + kData, R"({"no_length": true})");
  const Fetched f = fetch();
  EXPECT_EQ(f.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(f.Header("Content-Length"), "");
  EXPECT_EQ(f.size, std::size_t(kSize));
  // An unknown total is logged as -1.
  EXPECT_TRUE(logged("[300000] of [-1] bytes written to file["));
}

TEST_F(DeliveryTest, AReleaseWithAWrongChecksumIsDeliveredButNeverKept) {
  start();
  const Fetched f = fetch("/fw/tpl-port/tpl-port-2.1.0.bin");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.curl_exit, 0);
  // The header passes on the published checksum rather than one computed from the bytes sent, so
  // the mismatch is visible to the device.
  EXPECT_NE(f.Header("X-SHA256-Checksum"), f.body_sha_b64);  // the device rejects it itself
  settle();
  EXPECT_TRUE(cached().empty());
}

TEST_F(DeliveryTest, MetadataFailureIsReported) {
  start();
  sim_->Control("PUT", "/metadata", R"({"mode": "error", "status": 503, "body": "no"})");
  const Fetched f = fetch();
  EXPECT_EQ(f.status, 500);
  // Just the start of the text is compared; what follows depends on the upstream error.
  EXPECT_EQ(f.body.rfind("retrieving latest fw: ", 0), 0u) << f.body;
  // Without metadata there is no release to name, so the image must not be requested.
  EXPECT_EQ(sim_->Count(kData), 0);
}

// Twenty devices at once: one upstream GET, every body right, and the
// waiting devices hold no worker (two workers, and another route answers).
TEST_F(DeliveryTest, ConcurrentRequestsShareOneDownload) {
  start();
  sim_->Control("PUT", std::string("/faults") + kData, R"({"rate": 200000})");  // about 1.5 s
  const std::string sha_b64 = b64(image()["sha256"].get<std::string>());
  std::vector<std::future<Fetched>> devices;
  for (int i = 0; i < 20; ++i) {
    // launch::async gives each device its own thread; the default policy could put the call off
    // until get(). The index is copied and becomes the tag that keeps the output files apart.
    devices.push_back(std::async(std::launch::async, [this, i] {
      return fetch("/fw/fen/fen-2.0.0.bin", std::to_string(i));
    }));
  }
  // While they wait, a route on the worker pool still answers.
  for (int i = 0; i < 50 && delivery_->InFlight().Size() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With twenty devices against two workers, a waiter that blocked its worker would leave none for
  // this route, and curl would give up after 5 s.
  EXPECT_EQ(Shell("curl -s -m 5 " + url("/ping")), "pong");
  // Counts downloads, not devices. It has to be read while the slowed transfer of about 1.5 s is
  // still running.
  EXPECT_EQ(delivery_->InFlight().Size(), 1u);
  for (auto& d : devices) {
    const Fetched f = d.get();
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.curl_exit, 0);
    EXPECT_EQ(f.body_sha_b64, sha_b64);
    EXPECT_EQ(f.Header("X-SHA256-Checksum"), sha_b64);
  }
  EXPECT_EQ(sim_->Count(kData), 1);
  EXPECT_TRUE(logged("waiting for completion..."));
  EXPECT_TRUE(logged("download done, delivering to device ip[127.0.0.1:"));
}

// A waiter whose download failed starts one new download instead of failing.
TEST_F(DeliveryTest, AWaiterOfAFailedDownloadStartsOneNew) {
  start();
  // 150000 bytes at 200000 a second leave about 0.75 s before the break, the time in which the
  // second device must join.
  sim_->Control("PUT", std::string("/faults") + kData,
                R"({"rate": 200000, "break_after": 150000})");
  auto first =
      std::async(std::launch::async, [this] { return fetch("/fw/fen/fen-2.0.0.bin", "a"); });
  // The second request starts once the first download is registered, so that it becomes a waiter
  // and does not start the download itself.
  for (int i = 0; i < 50 && delivery_->InFlight().Size() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second =
      std::async(std::launch::async, [this] { return fetch("/fw/fen/fen-2.0.0.bin", "b"); });
  for (int i = 0; i < 50 && !logged("waiting for completion..."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Lifted while the first transfer is still under way: that one is expected to break all the
  // same, and the retry finds a healthy upstream.
  sim_->Control("DELETE", "/faults");
  EXPECT_NE(first.get().curl_exit, 0);
  const Fetched f = second.get();
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body_sha_b64, b64(image()["sha256"].get<std::string>()));
  // The broken download and the one the waiter started, with no further attempts.
  EXPECT_EQ(sim_->Count(kData), 2);
  settle();
  EXPECT_EQ(cached(), std::vector<std::string>{"fen/fen-2.0.0.bin"});
}

TEST(ProgressTable, GuardsZeroAndUnknownTotals) {
  struct Case {
    std::int64_t done, total;
    double elapsed;
    std::string row;  // the figures line, blanks squeezed
  };
  // In the second row 1 MiB of 64 is 1.5625 %, shown as 1.56, and the 63 MiB left at 0.5 MiB/s
  // take 126 s, shown as 2m6s. A total of 0 counts as complete, -1 leaves "?" for what depends on
  // it, and with no rate yet the remaining time is "?" too.
  const std::vector<Case> cases = {
      {1048576, 2097152, 1.0, "1.00M 2.00M 50.00% 1.00s 1.00M/s 1s Remaining"},
      {1048576, 67108864, 2.0, "1.00M 64.00M 1.56% 2.00s 0.50M/s 2m6s Remaining"},
      {0, 0, 0.0, "0.00M 0.00M 100.00% 0.00s 0.00M/s 0s Remaining"},
      {524288, -1, 1.0, "0.50M ? ? 1.00s 0.50M/s ? Remaining"},
      {0, 1048576, 0.0, "0.00M 1.00M 0.00% 0.00s 0.00M/s ? Remaining"},
  };
  for (const auto& c : cases) {
    const std::string table = ProgressTable(c.done, c.total, c.elapsed);
    ASSERT_EQ(table.rfind("\nTransferred ", 0), 0u) << table;
    // The figures are the last line and no newline follows them, so everything after the final
    // '\n' is the row.
    std::string row = table.substr(table.rfind('\n') + 1), squeezed;
    // Runs of blanks shrink to one, which frees the comparison from column widths. A leading blank
    // would be kept and would fail it.
    for (char ch : row)
      if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
    EXPECT_EQ(squeezed, c.row) << table;
  }
  // Columns line up: "Total" starts where the second figure does.
  const std::string t = ProgressTable(1048576, 2097152, 1.0);
  // The table opens with a newline at index 0, so the search from 1 finds the end of the heading
  // line. Both sides below are then columns counted from the start of their own line.
  const auto second = t.find('\n', 1);
  EXPECT_EQ(t.find("Total") - 1, t.find("2.00M") - second - 1);
}

}  // namespace
}  // namespace tavri::framework::firmware
