// Sealing of the devices' stored SSH passwords.
#include "business/device/password.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/capture.hpp"
#include "support/tempdir.hpp"

namespace tavri::business::device {
namespace {

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

std::shared_ptr<const PasswordSealer> sealer(char fill, std::shared_ptr<toolkit::Logger> log = nullptr) {
  return *PasswordSealer::FromKey(std::string(32, fill), std::move(log));
}

TEST(PasswordSealer, LoadsOnlyA256BitHexKey) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {kKeyHex, true},
      {kKeyHex + "\n", true},
      {kKeyHex + "\r\n", true},
      {kKeyHex.substr(1), false},
      {kKeyHex + "0", false},
      {kKeyHex.substr(2) + "zz", false},
      {std::string(32, 'k'), false},  // raw bytes are not the format
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("key" + std::to_string(n++));
    std::ofstream(path) << c.content;
    auto got = PasswordSealer::Load(path, nullptr);
    EXPECT_EQ(got.Ok(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_NE(got.Err().Text().find("want 64 hexadecimal characters"), std::string::npos);
      EXPECT_EQ(got.Err().Text().find("00112233"), std::string::npos) << "no key text in errors";
    }
  }
  EXPECT_FALSE(PasswordSealer::Load(dir / "absent", nullptr));
  EXPECT_FALSE(PasswordSealer::Load("", nullptr));

  // The same key from the file and from bytes: they open each other's values.
  std::ofstream(dir / "k") << kKeyHex;
  auto from_file = *PasswordSealer::Load(dir / "k", nullptr);
  std::string raw;
  for (std::size_t i = 0; i < kKeyHex.size(); i += 2) {
    raw += static_cast<char>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16));
  }
  auto from_bytes = *PasswordSealer::FromKey(raw, nullptr);
  EXPECT_EQ(from_bytes->Open(*from_file->Seal("pw")), "pw");
}

TEST(PasswordSealer, SealsAndOpens) {
  auto s = sealer('a');
  auto sealed = s->Seal("s3cret");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  EXPECT_NE(*s->Seal("s3cret"), *sealed) << "a fresh nonce every time";
  EXPECT_EQ(s->Open(*sealed), "s3cret");

  // A value read back and saved again is not sealed twice.
  EXPECT_EQ(*s->Seal(*sealed), *sealed);
  EXPECT_EQ(*s->Seal(""), "");
  // A clear password that only looks marked is still sealed.
  for (const char* odd : {"enc:v1:", "enc:v1:my pass", "enc:v1:abcd"}) {
    auto v = s->Seal(odd);
    ASSERT_TRUE(v);
    EXPECT_NE(*v, odd);
    EXPECT_EQ(s->Open(*v), odd);
  }
  EXPECT_EQ(s->Open(""), std::nullopt);
  // Unmarked values are clear text from an older install.
  EXPECT_EQ(s->Open("legacy-pw"), "legacy-pw");
}

TEST(PasswordSealer, LengthLimitKeepsTheColumnWidth) {
  auto s = sealer('a');
  auto longest = s->Seal(std::string(kMaxPasswordSize, 'x'));
  ASSERT_TRUE(longest);
  EXPECT_LE(longest->size(), 255u);
  auto too_long = s->Seal(std::string(kMaxPasswordSize + 1, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(Is(too_long.Err(), ErrPasswordTooLong));
}

TEST(PasswordSealer, ForeignOrDamagedValueIsNoPassword) {
  auto sink = std::make_shared<testing::MemorySink>();
  auto ours = sealer('a', testing::MemoryLogger("device", sink));
  auto theirs = sealer('b');
  const std::string foreign = *theirs->Seal("their-pw");
  EXPECT_EQ(ours->Open(foreign), std::nullopt);
  EXPECT_EQ(*ours->Seal(foreign), foreign) << "restored from another console: kept as it is";
  EXPECT_EQ(ours->Open("enc:v1:not base64!"), std::nullopt);
  EXPECT_EQ(ours->Open("enc:v1:"), std::nullopt);
  const std::string log = sink->Text();
  EXPECT_NE(log.find("does not open"), std::string::npos) << log;
  EXPECT_EQ(log.find(foreign.substr(7)), std::string::npos) << "the stored value is never logged";
  EXPECT_EQ(log.find("their-pw"), std::string::npos);
}

}  // namespace
}  // namespace tavri::business::device
