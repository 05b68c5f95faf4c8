// The album-art fence for real, inside the network namespace that
// albumart_netns.sh makes: media-sim listens on a documentation address
// standing for the web (203.0.113.10), on loopback and on an address standing
// for the console's own (198.51.100.7). Covers reach the web; every other
// address, name, redirect and answer is refused with a log line, leaves no
// file, and the refused listeners never see a connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "business/audio/albumart.hpp"
#include "media_sim.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/client.hpp"

namespace tavri::business::audio {
namespace {

namespace fs = std::filesystem;

enum Listener { kWeb = 0, kWebTLS, kLoopback, kLoopback6, kOwn };

class AlbumArtNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The documentation addresses exist only in the namespace the script made.
    if (!std::getenv("TAVRI_NETNS")) GTEST_SKIP() << "run through albumart_netns.sh";
    sim_ = std::make_unique<testing::MediaSim>(
        std::vector<std::string>{"http:203.0.113.10:0", "https:203.0.113.10:0", "http:127.0.0.1:0",
                                 "http:[::1]:0", "http:198.51.100.7:0"});
    ASSERT_TRUE(sim_->Ready()) << "media-sim did not start";
    fs::create_directories(folder());
  }

  std::string folder() const { return dir_ / "albumart"; }
  std::string file(const std::string& track) const { return folder() + "/" + track; }
  std::string port(Listener l) const { return sim_->Base(l).substr(sim_->Base(l).rfind(':') + 1); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder()))
      out.push_back(e.path().filename().string());
    return out;
  }

  // The real fence; the console's own address is given (the namespace's
  // interfaces also carry the web's address).
  std::unique_ptr<Downloader> downloader(bool own_from_interfaces = false) {
    DownloaderOptions opt;
    opt.folder = folder();
    opt.ca_file = sim_->CAFile();
    if (!own_from_interfaces) {
      opt.own_addresses = []() -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"198.51.100.7"};
      };
    }
    return std::make_unique<Downloader>(client_, log_, std::move(opt));
  }

  std::unique_ptr<testing::MediaSim> sim_;
  testing::TempDir dir_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<toolkit::Logger> log_ = testing::MemoryLogger("albumart", sink_);
  std::shared_ptr<Client> client_ =
      std::make_shared<Client>(toolkit::http::HttpClient::New(nullptr, "tavri-play", "test"), log_);
};

TEST_F(AlbumArtNetnsTest, CoversFromTheWebArrive) {
  auto dl = downloader();
  dl->Fetch(sim_->Base(kWeb) + "/cover/a.png", "t-http", "", "80");
  dl->Fetch(sim_->Base(kWebTLS) + "/cover/b.jpg", "t-https", "", "80");
  dl->Fetch("/cover/c.png", "t-device", "203.0.113.10", port(kWeb));
  EXPECT_EQ(testing::FileSha256(file("t-http")), sim_->Sha256("a", "png"));
  EXPECT_EQ(testing::FileSha256(file("t-https")), sim_->Sha256("b", "jpg"));
  EXPECT_EQ(testing::FileSha256(file("t-device")), sim_->Sha256("c", "png"));
  EXPECT_EQ(sink_->Text().find("[error]"), std::string::npos) << sink_->Text();
}

TEST_F(AlbumArtNetnsTest, EverythingElseIsRefusedBeforeAConnection) {
  auto dl = downloader();
  const std::string web = sim_->Base(kWeb);
  const std::string loop = sim_->Base(kLoopback);
  const struct {
    std::string cover;
    std::string want;  // in the error line
  } cases[] = {
      {loop + "/cover/a.png", "address refused: address 127.0.0.1 is loopback\""},
      {"http://10.0.0.1/cover/a.png", "address refused: address 10.0.0.1 is private\""},
      {"http://169.254.169.254/latest/meta-data/",
       "address refused: address 169.254.169.254 is link-local\""},
      {sim_->Base(kLoopback6) + "/cover/a.png", "address refused: address ::1 is loopback\""},
      {sim_->Base(kOwn) + "/cover/a.png",
       "address refused: address 198.51.100.7 is the console's own\""},
      {"http://localhost:" + port(kLoopback) + "/cover/a.png", "address refused: address "},
      {web + "/redirect?to=" + loop + "/cover/a.png",
       "address refused: address 127.0.0.1 is loopback\""},
      {web + "/html", "answer type \\\"text/html\\\" is not an image\""},
      {web + "/big?mib=6", "download: saving file: answer body larger than 5242880 bytes\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::size_t seen = sink_->Text().size();
    dl->Fetch(c.cover, "t" + std::to_string(n++), "", "80");
    const std::string lines = sink_->Text().substr(seen);
    EXPECT_NE(lines.find("[error] albumart - retrieving spotify album art: \""), std::string::npos)
        << lines;
    EXPECT_NE(lines.find(c.want), std::string::npos) << c.cover << "\n" << lines;
    EXPECT_TRUE(files().empty()) << c.cover;
  }
  // A device path names a path on that device, never another host.
  dl->Fetch("@" + sim_->HostPort(kOwn) + "/cover/a.png", "t-at", "203.0.113.10", port(kWeb));
  EXPECT_NE(sink_->Text().find("retrieving airplay album art: \"unexpected status code: 404"),
            std::string::npos);
  EXPECT_TRUE(files().empty());

  EXPECT_EQ(sim_->Connections(kLoopback), 0);
  EXPECT_EQ(sim_->Connections(kLoopback6), 0);
  EXPECT_EQ(sim_->Connections(kOwn), 0);
  for (const auto& r : sim_->Requests())
    EXPECT_EQ(r["host"].get<std::string>().rfind("203.0.113.10:", 0), 0u) << r;
}

TEST_F(AlbumArtNetnsTest, TheInterfacesAddressesAreTheConsolesOwnByDefault) {
  auto dl = downloader(true);
  dl->Fetch(sim_->Base(kWeb) + "/cover/a.png", "t-self", "", "80");
  EXPECT_NE(sink_->Text().find("address refused: address 203.0.113.10 is the console's own"),
            std::string::npos)
      << sink_->Text();
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(sim_->Connections(kWeb), 0);
}

}  // namespace
}  // namespace tavri::business::audio
