/*
 * Checks, without a server, the steps that turn outside text into the records the firmware code
 * works with. Release metadata is decoded into entries, and an entry becomes a version record with
 * a file name, two forms of its checksum and a query time. The settings tests do the same for host
 * names with ports, for the sku table and for names that may form part of a path. The tests share
 * no state beyond constants and a helper that builds a valid entry.
 */
#include "framework/firmware/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavri::framework::firmware {
namespace {

// sha256("abc")
constexpr char kAbcHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same 32 bytes as kAbcHex in base64: the first three, ba 78 16, become "ungW".
constexpr char kAbcBase64[] = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

// A valid entry apart from the link, so a test can spoil one field and know what caused the
// refusal. The version has a leading "v", and no patch number is set, which is why the JSON below
// shows 0 for it.
ReleaseEntry entry(std::string link) {
  ReleaseEntry e;
  e.id = "rel-1";
  e.product = "FEN";
  e.platform = "fen";
  e.channel = "release";
  e.version = "v4.2.0";
  e.version_major = 4;
  e.version_minor = 2;
  e.file_size = 1234;
  e.md5 = "00ff";
  e.sha256_checksum = kAbcHex;
  e.links.data = std::move(link);
  return e;
}

TEST(CreateSemver, Links) {
  struct Case {
    std::string link;
    std::string filename;  // "" : refused
  };
  // The file name is the last two parts of the path, after a query or fragment is cut off. At
  // least three parts are needed: "/FEN/fen.bin" passes because the empty part before its first
  // slash counts, while "FEN/fen.bin" has two and is refused.
  const std::vector<Case> cases = {
      {"https://fw.example/data/FEN/fen-4.2.0.bin", "FEN/fen-4.2.0.bin"},
      {"https://fw.example/FEN/fen-4.2.0.bin", "FEN/fen-4.2.0.bin"},
      {"/FEN/fen.bin", "FEN/fen.bin"},
      {"a/b/c", "b/c"},
      {"https://fw.example/data/TPL-PORT/tpl.bin?signature=abc&expires=1", "TPL-PORT/tpl.bin"},
      {"https://fw.example/data/FEN/fen.bin#part", "FEN/fen.bin"},
      {"FEN/fen.bin", ""},
      {"fen.bin", ""},
      {"", ""},
  };
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (const auto& c : cases) {
    auto r = createSemver(entry(c.link), now);
    if (c.filename.empty()) {
      ASSERT_FALSE(r.Ok()) << c.link;
      EXPECT_EQ(r.Err().Text(), "not enough elements in link[" + c.link + "]");
      continue;
    }
    ASSERT_TRUE(r.Ok()) << c.link << ": " << r.Err().Text();
    EXPECT_EQ(r->Filename, c.filename) << c.link;
    // Only the file name is trimmed; the link is kept whole, including its query.
    EXPECT_EQ(r->Link, c.link);
  }
}

TEST(CreateSemver, FillsTheRecord) {
  auto e = entry("https://fw.example/data/FEN/fen-4.2.0.bin");
  // Upper-case digits are accepted, and the record holds them in lower case.
  e.sha256_checksum = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // 1700000000123 ms is 2023-11-14T22:13:20.123Z, so the JSON check also shows that the
  // milliseconds survive.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto r = createSemver(e, now);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Sha256Hex, kAbcHex);
  EXPECT_EQ(r->Sha256Base64, kAbcBase64);
  EXPECT_EQ(r->Version.String(), "4.2.0");
  EXPECT_EQ(r->QueriedAt, now);
  EXPECT_EQ(
      ToJson(*r).dump(),
      R"({"id":"rel-1","product":"FEN","platform":"fen","channel":"release","major":4,"minor":2,"patch":0,)"
      R"("filename":"FEN/fen-4.2.0.bin","size":1234,"sha256_hex":")" +
          std::string(kAbcHex) + R"(","sha256_base64":")" + kAbcBase64 +
          R"(","md5":"00ff","link":"https://fw.example/data/FEN/fen-4.2.0.bin","version":"4.2.0",)"
          R"("queried_at":"2023-11-14T22:13:20.123Z"})");

  // In turn: nothing, an odd number of digits, digits that are not hex, and 33 bytes where a
  // digest has 32.
  for (const char* bad :
       {"", "abc", "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad00"}) {
    e.sha256_checksum = bad;
    EXPECT_FALSE(createSemver(e, now).Ok()) << bad;
  }
  // The good checksum is put back first, so that the version is the one thing left to refuse.
  e.sha256_checksum = kAbcHex;
  e.version = "four";
  auto r2 = createSemver(e, now);
  ASSERT_FALSE(r2.Ok());
  EXPECT_TRUE(Is(r2.Err(), toolkit::semver::ErrInvalidSemVer));
}

TEST(Metadata, DecodesAndRefuses) {
  // Key names match whatever their case, as "_EMBEDDED" and "Version" show. The data link is an
  // object read for its href, whereas upload is a list.
  auto ok = DecodeMetadata(R"({"_EMBEDDED": {"firmware": [{"Version": "1.0.0", "file_size": 10,
      "_links": {"data": {"href": "https://h/data/FEN/a.bin"}, "upload": [{"name": "n", "href": "u"}]},
      "tags": {"channel": "beta", "restricted": "no"}}]}, "_links": {}})");
  ASSERT_TRUE(ok.Ok()) << ok.Err().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].version, "1.0.0");
  EXPECT_EQ((*ok)[0].file_size, 10);
  EXPECT_EQ((*ok)[0].links.data, "https://h/data/FEN/a.bin");
  EXPECT_EQ((*ok)[0].tags.channel, "beta");
  EXPECT_EQ((*ok)[0].links.upload.size(), 1u);

  // An empty list is a valid answer with no entries, unlike a list that has the wrong type.
  auto empty = DecodeMetadata(R"({"_embedded": {"firmware": []}})");
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->empty());

  // The faults go inwards, from text that is not JSON to one field of the wrong type. A single bad
  // field refuses the whole document.
  for (const char* bad :
       {"<html>", "", "[]", R"({"_embedded": []})", R"({"_embedded": {"firmware": {}}})",
        R"({"_embedded": {"firmware": [{"version": 1}]}})",
        R"({"_embedded": {"firmware": [{"file_size": "big"}]}})",
        R"({"_embedded": {"firmware": [{"_links": {"data": "x"}}]}})"}) {
    EXPECT_FALSE(DecodeMetadata(bad).Ok()) << bad;
  }
}

TEST(Settings, EndpointsAndConf) {
  struct Case {
    const char* in;
    const char* host;
    int port;  // 0: refused
  };
  // A missing port means 443. Ports 0 and 70000 fall outside 1 to 65535, and "12a" is not read as
  // 12. Colons inside the brackets of an IPv6 address do not start a port, and the brackets stay
  // in the host.
  for (const Case& c : std::vector<Case>{{"fw.example", "fw.example", 443},
                                         {"fw.example:8443", "fw.example", 8443},
                                         {"127.0.0.1:1", "127.0.0.1", 1},
                                         {"[::1]:9000", "[::1]", 9000},
                                         {"[::1]", "[::1]", 443},
                                         {"h:", "", 0},
                                         {"h:0", "", 0},
                                         {"h:70000", "", 0},
                                         {"h:12a", "", 0}}) {
    auto ep = ParseEndpoint(c.in);
    if (c.port == 0) {
      EXPECT_FALSE(ep.Ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(ep.Ok()) << c.in;
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }

  auto cfg = toolkit::Config::Parse(R"({"dir": "/var/fw", "metadataHost": "meta.example",
      "downloadHost": "dl.example:8443",
      "sku": {"FEN": {"product": "FEN", "platform": "fen", "constraint": ">=4.0.0"},
              "tpl-port": {"product": "TPL-PORT", "platform": 7}}})");
  ASSERT_TRUE(cfg.Ok());
  Error err;
  const FWConf conf = DecodeFWConf(*cfg, &err);
  // A wrong kind is reported, and what could be read is kept.
  ASSERT_TRUE(err);
  // The message gives the full path of the faulty setting, here the number 7 where a string
  // belongs.
  EXPECT_NE(err.Text().find("firmware.sku.tpl-port.platform"), std::string::npos) << err.Text();
  EXPECT_EQ(conf.dir, "/var/fw");
  EXPECT_EQ(conf.metadata_host.host, "meta.example");
  EXPECT_EQ(conf.metadata_host.port, 443);
  EXPECT_EQ(conf.download_host.port, 8443);
  // The key was written "FEN" and is stored in lower case, the form that lookups use.
  ASSERT_EQ(conf.sku.count("fen"), 1u);
  EXPECT_EQ(conf.sku.at("fen").constraint, ">=4.0.0");
  EXPECT_EQ(conf.sku.at("tpl-port").product, "TPL-PORT");
}

TEST(Settings, ValidNames) {
  // Three dots are an ordinary name; one and two are refused below because they mean a directory
  // in a path.
  for (const char* good : {"FEN", "TPL-PORT", "fen-4.2.0.bin", "a_b", "..."})
    EXPECT_TRUE(ValidName(good)) << good;
  // Percent signs are refused outright, so "%2e%2e" cannot turn into ".." if something decodes it
  // later.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "%2e%2e", "a\\b", "fen\n", "ü"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavri::framework::firmware
