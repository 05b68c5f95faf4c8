// The MQTT certificate bundle, read back with the openssl and tar tools.
#include "framework/adoption/certs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "framework/adoption/tar.hpp"
#include "peers.hpp"

namespace tavri::framework::adoption {
namespace {

using test::Sh;
using testing::ReadFile;
using testing::TempDir;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string x509(const std::string& file, const std::string& args) {
  return trim(Sh("openssl x509 -noout " + args + " -in " + file + " 2>&1"));
}

class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    parent_ = new test::ParentPair(test::MakeParent(*dir_));
  }
  static void TearDownTestSuite() {
    delete parent_;
    delete dir_;
  }
  static TempDir* dir_;
  static test::ParentPair* parent_;
};
TempDir* BundleTest::dir_ = nullptr;
test::ParentPair* BundleTest::parent_ = nullptr;

TEST_F(BundleTest, ArchiveHoldsTheIssuedPairsAndTheParent) {
  TempDir work;
  const std::time_t before = std::time(nullptr);
  ASSERT_FALSE(GenCerts(parent_->cert, parent_->key, "AABBCCDDEEFF", work.Path() / "etc"));
  const std::time_t after = std::time(nullptr);
  const std::string archive = work / "tls-cert.tgz";
  ASSERT_FALSE(Tar(archive, work.Path() / "etc", {.gzip = true}));

  // Entries and their order, exactly; leading "/" kept in the names.
  EXPECT_EQ(
      Sh("tar -tzf " + archive + " 2>/dev/null"),
      "/etc\n/etc/ssl\n/etc/ssl/certs\n/etc/ssl/certs/mqtt_brk.crt\n/etc/ssl/certs/mqtt_ca.crt\n"
      "/etc/ssl/certs/mqtt_ext.crt\n/etc/ssl/private\n/etc/ssl/private/mqtt_brk.key\n"
      "/etc/ssl/private/mqtt_ext.key\n");
  // Headers carry mode, size and time: keys are private, sizes are real.
  const std::string listing = Sh("tar -tzvf " + archive + " 2>/dev/null");
  EXPECT_NE(listing.find("-rw------- "), std::string::npos) << listing;
  const auto ca_size = std::to_string(ReadFile(parent_->cert).size());
  EXPECT_NE(listing.find(" " + ca_size + " "), std::string::npos) << listing;

  TempDir out;
  Sh("tar -xzf " + archive + " -C " + out.Path().string() + " 2>/dev/null");
  const std::string certs = out / "etc/ssl/certs/";
  const std::string keys = out / "etc/ssl/private/";
  EXPECT_EQ(ReadFile(certs + "mqtt_ca.crt"), ReadFile(parent_->cert));

  EXPECT_EQ(x509(certs + "mqtt_ext.crt", "-subject"), "subject=CN = AABBCCDDEEFF");
  EXPECT_EQ(x509(certs + "mqtt_brk.crt", "-subject"), "subject=");
  const std::string parent_subject = x509(parent_->cert, "-subject").substr(8);
  for (const char* name : {"mqtt_ext", "mqtt_brk"}) {
    SCOPED_TRACE(name);
    const std::string crt = certs + name + ".crt";
    const std::string key = keys + name + ".key";
    EXPECT_EQ(x509(crt, "-issuer"), "issuer=" + parent_subject);
    EXPECT_EQ(trim(Sh("openssl verify -CAfile " + parent_->cert + " " + crt + " 2>&1")),
              crt + ": OK");

    const long serial = std::stol(x509(crt, "-serial").substr(7), nullptr, 16);
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, after);

    // Ten calendar years: the same day and time, the year plus ten.
    std::string start = x509(crt, "-startdate").substr(10);
    std::string end = x509(crt, "-enddate").substr(9);
    ASSERT_GE(start.size(), 8u);
    const int start_year = std::stoi(start.substr(start.size() - 8, 4));
    const int end_year = std::stoi(end.substr(end.size() - 8, 4));
    EXPECT_EQ(end_year, start_year + 10) << start << " / " << end;
    EXPECT_EQ(start.substr(0, start.size() - 8), end.substr(0, end.size() - 8));

    const std::string text = x509(crt, "-text");
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_EQ(text.find("Key Usage"), std::string::npos) << text;
    EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);

    EXPECT_EQ(ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(x509(crt, "-modulus"), trim(Sh("openssl rsa -noout -modulus -in " + key + " 2>&1")));
  }
  // Files in the working tree: keys 0600, certificates readable.
  struct stat st {};
  ASSERT_EQ(::stat((work.Path() / "etc/ssl/private/mqtt_ext.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BundleTest, ParentPairProblems) {
  TempDir work;
  const auto other = test::MakeParent(work, "other");
  const std::string not_pem = work / "plain.txt";
  testing::WriteFile(not_pem, "no pem here");

  struct Case {
    std::string cert, key, want;
  };
  const std::vector<Case> cases = {
      {work / "absent.crt", parent_->key, "parent keypair: parent cert not found"},
      {parent_->cert, work / "absent.key", "parent keypair: parent key not found"},
      {not_pem, parent_->key, "parent keypair: parent cert holds no PEM block"},
      {parent_->cert, other.key, "parent keypair: parent key does not belong to parent cert"},
  };
  for (const auto& c : cases) {
    const Error err = GenCerts(c.cert, c.key, "AABBCCDDEEFF", work.Path() / "etc");
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << err;
  }
}

TEST(Tar, ExtensionMustMatchTheCompression) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "src/sub");
  testing::WriteFile(dir.Path() / "src/sub/f", "abc");

  struct Case {
    const char* name;
    bool gzip;
    const char* want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"a.zip", true, "incorrect filename extension; must be .tar.gz or .tgz"},
      {"a.tar", true, "incorrect filename extension; must be .tar.gz or .tgz"},
      {"a.tgz", false, "incorrect filename extension; must be .tar"},
      {"a.tgz", true, ""},
      {"a.tar.gz", true, ""},
      {"a.tar", false, ""},
  };
  for (const auto& c : cases) {
    const std::string archive = dir / c.name;
    const Error err = Tar(archive, dir.Path() / "src", {.gzip = c.gzip});
    if (*c.want) {
      EXPECT_TRUE(Is(err, ErrWrongExtension)) << c.name;
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_FALSE(std::filesystem::exists(archive)) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err;
      const std::string flags = c.gzip ? "-tzf " : "-tf ";
      EXPECT_EQ(Sh("tar " + flags + archive + " 2>/dev/null"), "/src\n/src/sub\n/src/sub/f\n")
          << c.name;
      std::filesystem::remove(archive);
    }
  }
}

TEST(Tar, UnreadableSourceFailsAndLeavesNoArchive) {
  TempDir dir;
  const std::string archive = dir / "x.tgz";
  EXPECT_TRUE(Tar(archive, dir.Path() / "missing", {.gzip = true}));
  EXPECT_FALSE(std::filesystem::exists(archive));
}

}  // namespace
}  // namespace tavri::framework::adoption
