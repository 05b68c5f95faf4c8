// Every seed of every fuzz corpus runs through its fuzz entry here too, so
// the corpora stay regression tests in the ordinary (sanitized) build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/wire_fuzz_entries.hpp"

namespace tavri::fuzz {
namespace {

namespace fs = std::filesystem;

class FuzzCorpus : public testing::TestWithParam<const char*> {};

TEST_P(FuzzCorpus, EverySeedRunsCleanly) {
  const fs::path dir = fs::path(TAVRI_SOURCE_DIR) / "fuzz" / "corpus" / GetParam();
  Entry entry = EntryFor(GetParam());
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  bool any = false;
  for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
    if (!file.is_regular_file()) continue;
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    entry(data);
    any = true;
  }
  EXPECT_TRUE(any) << "empty corpus " << dir;
}

INSTANTIATE_TEST_SUITE_P(Wire, FuzzCorpus,
                         testing::Values("discovery", "binme", "dcpv4", "firmware_version"));

}  // namespace
}  // namespace tavri::fuzz
