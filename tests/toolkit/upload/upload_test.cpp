// Uploads as the recovery import uses them, over multipart bodies shaped like
// curl -F sends them: the answer, what is stored, its mode, and that no
// temporary file stays behind.
#include "toolkit/upload/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "support/capture.hpp"
#include "support/tempdir.hpp"

namespace tavri::toolkit::upload {
namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "------------------------5a0e4c3f1b2d6e7f";

// field defaults to the name the tests ask Uploads for; a part given another field is one the
// upload should leave alone.
struct FilePart {
  std::string filename;
  std::string content;
  std::string field = "file";
};

// The body curl -F 'file=@<path>;filename=<name>' sends.
std::string formBody(const std::vector<FilePart>& parts) {
  std::string body;
  for (const FilePart& p : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    // The name goes in unescaped, so control bytes and invalid UTF-8 reach the parser as they are.
    // A name with a quote or a backslash would need escaping first.
    body += "Content-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

http::Request request(std::string body,
                      std::string content_type = std::string("multipart/form-data; boundary=") +
                                                 kBoundary) {
  http::Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

// Builds valid JSON of exactly `size` bytes by padding the empty string value. The frame is 35
// bytes, so 300 inserts 265 letters between the two quotes. A size below 35 would make the
// unsigned subtraction wrap.
std::string backupJson(std::size_t size) {
  std::string s = "{\"Version\":1,\"Records\":{\"pad\":\"\"}}\n";
  s.insert(s.find("\"\"}") + 1, std::string(size - s.size(), 'a'));
  return s;
}

// The accepted formats mix an extension with a content type, and a file needs to match only one of
// them. 8 << 20 bytes is the 8192 KB quoted in the size error.
std::vector<Option> importOptions() {
  return {RestrictFormats({".json", "text/plain; charset=utf-8"}), MaxFileSize(8 << 20),
          FileMode(0600), RefuseExisting()};
}

// Every entry under dir, with "/" separating levels; the temporary area
// itself is expected and left out.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // The iterator throws when dir does not exist, so callers may use this only once the destination
  // has been made.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Only the entry ".tmp" is skipped. A file left inside it is listed as ".tmp/..." and makes
    // the comparison fail, which is how these tests notice leftovers.
    if (rel != ".tmp") out.insert(rel);
  }
  return out;
}

// Declaration order matters: log_ is built from sink_ and dest_ from dir_. dest_ is only a path
// here; creating the directory is left to Uploads::New.
class UploadTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<Logger> log_ = testing::MemoryLogger("http", sink_);
  testing::TempDir dir_;
  fs::path dest_ = dir_.Path() / "recovery";
};

TEST_F(UploadTest, ImportCases) {
  const std::string json300 = backupJson(300);
  const std::string json9m = backupJson(9 << 20);
  const std::string text600 = backupJson(600);
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16) + std::string(100, 'p');
  // Content is judged first and the extension helps only when the content is not recognised. 300
  // bytes leave zeros in the 512-byte sniffing buffer and look binary, so .json passes by its
  // extension and .txt is refused. 600 bytes fill the buffer and pass as text under either name. A
  // PNG is recognised, so its .json extension does not save it.
  const struct {
    std::string name;
    std::vector<FilePart> parts;
    std::string error;             // empty: stored
    std::set<std::string> stored;  // files in dest afterwards
  } cases[] = {
      {"300-byte .json by its extension",
       {{"1_1700000000.json", json300}},
       "",
       {"1_1700000000.json"}},
      {"text of 600 bytes by its content", {{"notes.txt", text600}}, "", {"notes.txt"}},
      {"300-byte .txt",
       {{"b.txt", json300}},
       "unaccepted file format: must be one of[[.json text/plain; charset=utf-8]], received[.txt]",
       {}},
      {"PNG named .json",
       {{"x.json", png}},
       "unaccepted file format: must be one of[[.json text/plain; charset=utf-8]], "
       "received[image/png]",
       {}},
      {"9 MiB", {{"big.json", json9m}}, "max file size exceeded: must be <= 8192 KB", {}},
      {"empty", {{"e.json", ""}}, "reading file header: EOF", {}},
      {"path parts", {{"../../etc/1_2.json", json300}}, "", {"1_2.json"}},
      {"control characters", {{"a\x01\x7f\xc3\xa9\xff.json", json300}}, "", {"a____.json"}},
      {"dot dot", {{"..", json300}}, "invalid file name: \"..\"", {}},
      {"slash", {{"/", json300}}, "invalid file name: \"/\"", {}},
      {"empty name", {{"", json300}}, "invalid file name: \"\"", {}},
      {"hidden", {{"x/.tmp", json300}}, "invalid file name: \"x/.tmp\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a destination, so files stored by an earlier row cannot satisfy or
    // spoil the check.
    fs::remove_all(dest_);
    const http::Request req = request(formBody(c.parts));
    {
      // The block ends the life of `u` before the tree is read, because temporary files may remain
      // for as long as the upload object does.
      auto u = Uploads::New(req, "file", dest_.string(), log_, importOptions());
      ASSERT_TRUE(u) << u.Err().Text();
      ASSERT_EQ((*u)->Files().size(), 1u);
      // New succeeds even for the rows that fail: format, size and name are judged only here.
      // Success is an Error with empty text.
      Error err = (*u)->Upload();
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(tree(dest_), c.stored);
    for (const std::string& name : c.stored) {
      EXPECT_EQ(testing::ReadFile(dest_ / name), c.parts.front().content);
      EXPECT_EQ(fs::status(dest_ / name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // The destination is made 0774 (before the umask), its temporary area 0700.
  EXPECT_EQ(fs::status(dest_ / ".tmp").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UploadTest, ErrorValuesKeepTheirIdentity) {
  const struct {
    std::vector<FilePart> parts;
    // A reference, so that Is gets the sentinel object itself and not a copy.
    const Error& sentinel;
  } cases[] = {
      {{{"b.txt", backupJson(300)}}, ErrUnacceptedFormat},
      {{{"big.json", backupJson(9 << 20)}}, ErrMaxSizeExceeded},
      {{{"..", "{}"}}, ErrInvalidFilename},
  };
  for (const auto& c : cases) {
    // The request is a temporary that is gone after this statement, yet Upload runs later, so New
    // has to take everything it needs from the body before it returns.
    auto u =
        Uploads::New(request(formBody(c.parts)), "file", dest_.string(), log_, importOptions());
    ASSERT_TRUE(u);
    EXPECT_TRUE(Is((*u)->Upload(), c.sentinel));
  }
}

TEST_F(UploadTest, AnExistingNameIsKeptOrReplacedAsAsked) {
  fs::create_directories(dest_);
  testing::WriteFile(dest_ / "1_5.json", "old");
  const http::Request req = request(formBody({{"1_5.json", backupJson(300)}}));

  auto refused = Uploads::New(req, "file", dest_.string(), log_, importOptions());
  ASSERT_TRUE(refused);
  Error err = (*refused)->Upload();
  EXPECT_TRUE(Is(err, ErrFileExists));
  EXPECT_EQ(err.Text(), "file already exists: 1_5.json");
  EXPECT_EQ(testing::ReadFile(dest_ / "1_5.json"), "old");

  // Without RefuseExisting the stored file is replaced, so the same request that was refused above
  // now succeeds.
  auto replaced = Uploads::New(req, "file", dest_.string(), log_);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE((*replaced)->Upload());
  EXPECT_EQ(testing::ReadFile(dest_ / "1_5.json"), backupJson(300));
  // Assigning an Error drops the upload objects and with them their temporary files; without this
  // the tree below could still list them.
  refused = Error();
  replaced = Error();
  EXPECT_EQ(tree(dest_), (std::set<std::string>{"1_5.json"}));
}

TEST_F(UploadTest, SeveralPartsAreStoredTogether) {
  // Every file has its own size, 700 to 705 bytes, so contents swapped between parts would be
  // caught. The seventh part sits under another field and is neither counted nor stored.
  std::vector<FilePart> parts;
  for (int i = 0; i < 6; ++i)
    parts.push_back({"f" + std::to_string(i) + ".json", backupJson(700 + i)});
  parts.push_back({"other.json", "{}", "other"});
  std::atomic<int> completed{0};
  auto u = Uploads::New(request(formBody(parts)), "file", dest_.string(), log_,
                        {OnComplete([&] { ++completed; })});
  ASSERT_TRUE(u);
  ASSERT_EQ((*u)->Files().size(), 6u);
  EXPECT_FALSE((*u)->Upload());
  // The callback runs once for the whole upload, not once for each of the six files.
  EXPECT_EQ(completed.load(), 1);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(testing::ReadFile(dest_ / ("f" + std::to_string(i) + ".json")), backupJson(700 + i));
  }
  EXPECT_FALSE(fs::exists(dest_ / "other.json"));

  // A failing part fails the upload; the callback is not called.
  auto bad = Uploads::New(request(formBody({{"ok.json", backupJson(600)}, {"", "x"}})), "file",
                          dest_.string(), log_, {OnComplete([&] { ++completed; })});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(Is((*bad)->Upload(), ErrInvalidFilename));
  // Still 1 from the first upload: one bad name among the parts is enough to hold the callback
  // back.
  EXPECT_EQ(completed.load(), 1);
}

TEST_F(UploadTest, BodiesThatAreNotFormsStoreNothing) {
  const std::string file = formBody({{"a.json", backupJson(300)}});
  // The form is parsed in New, so these errors come from there and Upload is never reached.
  // Cutting 60 characters from the end removes the whole closing delimiter and the tail of the
  // content.
  const struct {
    std::string content_type;
    std::string body;
    std::string error;
  } cases[] = {
      {"application/json", backupJson(300),
       "parsing multipart form: request Content-Type isn't multipart/form-data"},
      {"", backupJson(300),
       "parsing multipart form: request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", file,
       "parsing multipart form: no multipart boundary param in Content-Type"},
      {std::string("multipart/form-data; boundary=") + kBoundary, file.substr(0, file.size() - 60),
       "parsing multipart form: multipart: malformed body: unexpected end of body"},
      {std::string("multipart/form-data; boundary=") + kBoundary, "garbage",
       "parsing multipart form: multipart: malformed body: no boundary found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto u = Uploads::New(request(c.body, c.content_type), "file", dest_.string(), log_,
                          importOptions());
    ASSERT_FALSE(u);
    EXPECT_EQ(u.Err().Text(), c.error);
    // Listing a missing directory throws, so this also requires New to have made the destination
    // before it refused the form.
    EXPECT_TRUE(tree(dest_).empty());
  }

  // No file under the field: nothing to store.
  auto none =
      Uploads::New(request(formBody({{"a.json", "{}", "other"}})), "file", dest_.string(), log_);
  // A form without the wanted field is no error; New succeeds with an empty list of files.
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Files().empty());
}

TEST_F(UploadTest, OptionsAndDestination) {
  const http::Request req = request(formBody({{"a.json", "{}"}}));
  const struct {
    Option option;
    std::string error;
  } bad[] = {
      {RestrictFormats({}), "no accepted formats given"},
      {MaxFileSize(0), "max file size must be positive"},
      {OnComplete(nullptr), "no completion callback given"},
  };
  // Bad option values are reported by New, before there is anything to upload.
  for (const auto& c : bad) {
    auto u = Uploads::New(req, "file", dest_.string(), log_, {c.option});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.Err().Text(), c.error);
  }

  testing::WriteFile(dir_.Path() / "plain", "x");
  // A regular file blocks the destination both as the target itself and as one of its parents, and
  // both cases give the same error.
  for (const std::string& dest :
       {(dir_.Path() / "plain").string(), (dir_.Path() / "plain/sub").string()}) {
    auto u = Uploads::New(req, "file", dest, log_);
    ASSERT_FALSE(u);
    EXPECT_TRUE(Is(u.Err(), ErrTargetDirNotFound));
    EXPECT_EQ(u.Err().Text(), "target upload director not accessible");
  }

  // Parents are created.
  auto nested = Uploads::New(req, "file", (dest_ / "a/b").string(), log_);
  ASSERT_TRUE(nested);
  EXPECT_FALSE((*nested)->Upload());
  EXPECT_EQ(testing::ReadFile(dest_ / "a/b/a.json"), "{}");
}

// Progress is logged at trace level with the running total: 100 * 1024 is 102400 bytes, and 32768
// of them are 32.00%. The last progress line has to reach the full size.
TEST_F(UploadTest, ProgressLines) {
  const std::string content = backupJson(100 * 1024);
  auto u = Uploads::New(request(formBody({{"p.json", content}})), "file", dest_.string(), log_);
  ASSERT_TRUE(u);
  EXPECT_FALSE((*u)->Upload());
  const std::string text = sink_->Text();
  EXPECT_NE(text.find("[trace] http - 32768 of 102400 bytes [32.00%] uploaded"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[trace] http - 102400 of 102400 bytes [100.00%] uploaded"),
            std::string::npos);
  EXPECT_NE(text.find("[trace] http - file [p.json] uploaded"), std::string::npos);
}

TEST(SanitizeFilename, Table) {
  // The path is cleaned and cut to its last element, then unprintable characters become "_".
  // Results such as ".", ".." and "/" are returned, not refused; turning them down is left to
  // Upload, as ImportCases shows. The "nul" row passes its length because a plain literal would
  // stop at the zero byte.
  const struct {
    std::string in, want;
  } cases[] = {
      {"1_1700000000.json", "1_1700000000.json"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/x.json", "x.json"},
      {"a/b/../c.json", "c.json"},
      {"dir/", "dir"},
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"a/..", "."},
      {"../..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"with space.json", "with space.json"},
      {"tab\there", "tab_here"},
      {std::string("nul\0x", 5), "nul_x"},
      {"del\x7f", "del_"},
      {"caf\xc3\xa9.json", "caf_.json"},       // one character, one "_"
      {"\xe2\x82\xac", "_"},                   // three bytes, one character
      {"bad\xff\xfe", "bad__"},                // each invalid byte
      {"\xc3", "_"},                           // a truncated character
      {"C:\\dir\\x.json", "C:\\dir\\x.json"},  // backslashes are printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeFilename(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tavri::toolkit::upload
