/*
 * Checks that an atomic write replaces a file whole or leaves it untouched, and that no temporary
 * file stays behind. An Error is true when it holds a failure, so ASSERT_FALSE around a write
 * asserts success.
 */
#include "toolkit/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/tempdir.hpp"

namespace tavri::toolkit {
namespace {

std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, TheTargetHoldsTheOldOrTheNewContentNeverAPart) {
  testing::TempDir dir;
  const std::string target = dir / "backup.json";
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0600));

  {
    auto file = AtomicFile::Create(target, 0600);
    ASSERT_TRUE(file.Ok()) << file.Err().Text();
    ASSERT_FALSE(file->Write("half of the ne"));
    EXPECT_EQ(testing::ReadFile(target), "old") << "nothing shows before the commit";
    // Abandoned without a commit: the temporary file goes with it.
  }
  EXPECT_EQ(testing::ReadFile(target), "old");
  // The listing would show a temporary file left beside the target.
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"backup.json"});

  ASSERT_FALSE(WriteFileAtomic(target, "new content", 0600));
  EXPECT_EQ(testing::ReadFile(target), "new content");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"backup.json"});
}

TEST(AtomicFile, AFailedCreateNamesThePath) {
  const Error err = WriteFileAtomic("/nonexistent-dir/x.json", "data", 0644);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows
  // "tmp-" is left open.
  EXPECT_EQ(err.Text().rfind("open /nonexistent-dir/x.json.tmp-", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace tavri::toolkit
