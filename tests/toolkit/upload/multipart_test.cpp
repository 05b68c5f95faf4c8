// The streaming multipart reader: what it reads, what it refuses, what it
// leaves on disk; and the fuzz corpus as a regression test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/multipart_fuzz_entry.hpp"
#include "support/tempdir.hpp"
#include "toolkit/multipart/form.hpp"
#include "toolkit/multipart/reader.hpp"

namespace tavri::toolkit::multipart {
namespace {

namespace fs = std::filesystem;

// The boundary as a Content-Type header carries it; delimiters in the body put two more dashes in
// front, which part() and closing() add.
constexpr char kBoundary[] = "------------------------d74496d66958873e";

// extra_headers must end each line with its own CRLF, because the blank line that ends the headers
// follows directly. The CRLF after the content belongs to the next delimiter, so a reader must not
// return it as content.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "") {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n" +
         extra_headers + "\r\n" + content + "\r\n";
}
std::string closing() {
  return std::string("--") + kBoundary + "--\r\n";
}

struct ReadPart {
  std::string name;
  std::optional<std::string> filename;
  std::string body;
};

// Drains the reader into memory. NextPart has three outcomes: an error, an empty value at the
// closing delimiter, or a part whose content must then be read. An error at either level discards
// the parts gathered so far.
Result<std::vector<ReadPart>> readAll(const std::string& body, Limits limits = {}) {
  StringSource source(body);
  Reader reader(source, kBoundary, limits);
  std::vector<ReadPart> out;
  while (true) {
    auto next = reader.NextPart();
    if (!next) return next.Err();
    if (!*next) return out;
    ReadPart p{(*next)->FormName(), (*next)->FileName(), ""};
    char buf[5];  // small reads cross the buffer's edges
    while (true) {
      auto n = reader.Read(buf, sizeof buf);
      if (!n) return n.Err();
      // Zero bytes means the end of this part, not of the body.
      if (*n == 0) break;
      p.body.append(buf, *n);
    }
    out.push_back(std::move(p));
  }
}

TEST(Multipart, ReadsPartsAsCurlSendsThem) {
  // Content that starts like a delimiter and then departs from it. It also ends in "\r\n-", right
  // before the CRLF of the real delimiter, so the reader has to give back bytes it held as a
  // possible match without losing any.
  const std::string lookalike = "x\r\n--" + std::string(kBoundary).substr(0, 10) + "\r\n-";
  // Text before the first delimiter and after the closing one is ignored, even though the epilogue
  // repeats the boundary: four parts are expected, not five.
  const std::string body = "preamble\r\n" + part(R"(form-data; name="note")", "hello") +
                           part(R"(form-data; name="file"; filename="1_1700000000.json")",
                                "{\"Version\":1}\n", "Content-Type: application/json\r\n") +
                           part(R"(form-data; name="file"; filename="b.json")", lookalike) +
                           part(R"(form-data; name="empty"; filename="")", "") + closing() +
                           "epilogue --" + kBoundary + "\r\n";
  auto parts = readAll(body);
  ASSERT_TRUE(parts) << parts.Err().Text();
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[0].body, "hello");
  EXPECT_EQ((*parts)[1].filename, "1_1700000000.json");
  EXPECT_EQ((*parts)[1].body, "{\"Version\":1}\n");
  EXPECT_EQ((*parts)[2].body, lookalike);
  // An empty file name is still a file name; the optional is unset only when the parameter is
  // missing, as for "note".
  EXPECT_EQ((*parts)[3].filename, "");
  EXPECT_EQ((*parts)[3].body, "");

  // The first delimiter may open the body; transport padding is allowed.
  auto padded = readAll(std::string("--") + kBoundary + " \t\r\n\r\nv\r\n" + closing());
  ASSERT_TRUE(padded) << padded.Err().Text();
  ASSERT_EQ(padded->size(), 1u);
  // This part has no headers at all, since the blank line comes straight after the delimiter line,
  // so its name is empty.
  EXPECT_EQ((*padded)[0].name, "");
  EXPECT_EQ((*padded)[0].body, "v");
}

TEST(Multipart, RefusedBodies) {
  const std::string file = part(R"(form-data; name="file"; filename="a.json")", "{}");
  Limits small;
  // Low enough for the last two rows to hit: three parts against a limit of two, and a
  // 300-character name against 256 bytes of headers. The other rows stay below both.
  small.max_parts = 2;
  small.max_header_bytes = 256;
  // The rows cut or bend the body at successive stages: before a delimiter, on its line, within
  // the headers and after the content. A complete part without the closing delimiter still counts
  // as truncated, because only that delimiter ends the form.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "multipart: malformed body: no boundary found"},
      {"no delimiter at all", "multipart: malformed body: no boundary found"},
      {file, "multipart: malformed body: unexpected end of body"},
      {file.substr(0, 60), "multipart: malformed body: unexpected end of part headers"},
      {std::string("--") + kBoundary, "multipart: malformed body: unexpected end of body"},
      {std::string("--") + kBoundary + "x\r\n", "multipart: malformed body: bad delimiter line"},
      {std::string("--") + kBoundary + "\r\nno colon\r\n\r\nx\r\n" + closing(),
       "multipart: malformed body: bad header line"},
      {file + file + file + closing(), "multipart: message too large: too many parts"},
      {part("form-data; name=\"" + std::string(300, 'n') + "\"", "x") + closing(),
       "multipart: message too large: part headers too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto parts = readAll(c.body, small);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.Err().Text(), c.error);
  }

  Limits tiny;
  tiny.max_body = 100;
  auto big = readAll(file + std::string(200, 'x') + closing(), tiny);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.Err(), ErrMessageTooLarge));
}

// Type and parameter names are lower-cased and values kept as written. In a quoted value a
// backslash escapes a quote or another backslash. filename* wins over filename and is
// percent-decoded: %e2%82%ac becomes the three UTF-8 bytes of the euro sign. A repeated parameter
// refuses the whole value.
TEST(Multipart, MediaTypesAndBoundaries) {
  const struct {
    std::string value;
    std::string type;  // empty: refused
    std::map<std::string, std::string> params;
  } cases[] = {
      {R"(form-data; name="file"; filename="a b;c.json")",
       "form-data",
       {{"name", "file"}, {"filename", "a b;c.json"}}},
      {R"(Form-Data; NAME=file; filename="x\"y\\z.json";)",
       "form-data",
       {{"name", "file"}, {"filename", "x\"y\\z.json"}}},
      // Windows paths keep their backslashes.
      {R"(form-data; filename="C:\dir\x.json")", "form-data", {{"filename", "C:\\dir\\x.json"}}},
      {R"(form-data; filename="plain.json"; filename*=UTF-8''%e2%82%ac.json)",
       "form-data",
       {{"filename", "\xe2\x82\xac.json"}}},
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"", "", {}},
      {"form-data; name", "", {}},
      {R"(form-data; name="open)", "", {}},
      {"form-data; name=a; name=b", "", {}},
      {"text/", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto mt = ParseMediaType(c.value);
    if (c.type.empty()) {
      EXPECT_FALSE(mt);
      continue;
    }
    ASSERT_TRUE(mt) << mt.Err().Text();
    EXPECT_EQ(mt->type, c.type);
    EXPECT_EQ(mt->params, c.params);
  }

  EXPECT_EQ(*FormBoundary(R"(multipart/form-data; boundary="a b:c")"), "a b:c");
  EXPECT_TRUE(Is(FormBoundary("application/json").Err(), ErrNotMultipart));
  EXPECT_EQ(FormBoundary("").Err().Text(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(FormBoundary("multipart/form-data").Err().Text(),
            "no multipart boundary param in Content-Type");
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is one too many.
  EXPECT_FALSE(FormBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The temporary files belong to the Form: they exist while it lives and are removed with it, so a
// caller must copy or move them out before then.
TEST(Multipart, FormKeepsFilesOnDiskUntilItGoes) {
  testing::TempDir dir;
  const std::string body = part(R"(form-data; name="note")", "hi") +
                           part(R"(form-data; name="file"; filename="a.json")", "{\"a\":1}") +
                           part(R"(form-data; name="file"; filename="b.json")", "B") +
                           part("attachment; name=\"skipped\"", "s") + closing();
  {
    StringSource source(body);
    Reader reader(source, kBoundary);
    auto form = ReadForm(reader, dir.Path().string(), 1024);
    ASSERT_TRUE(form) << form.Err().Text();
    // The "attachment" part is passed over: only form-data parts reach values or files.
    EXPECT_EQ(form->values, (std::map<std::string, std::vector<std::string>>{{"note", {"hi"}}}));
    ASSERT_EQ(form->files["file"].size(), 2u);
    const FileHeader& a = form->files["file"][0];
    EXPECT_EQ(a.filename, "a.json");
    EXPECT_EQ(a.size, 7u);
    EXPECT_EQ(testing::ReadFile(a.temp_path), "{\"a\":1}");
    EXPECT_EQ((fs::status(a.temp_path).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(dir.Path()).size(), 2u);
    // Moving hands over the files. The moved-from form must not delete them, so both are still
    // there on the next line, and they go when `moved` leaves the block.
    Form moved = std::move(*form);
    EXPECT_EQ(entries(dir.Path()).size(), 2u);
  }
  EXPECT_TRUE(entries(dir.Path()).empty());

  // A failure part-way leaves nothing either; values are bounded.
  const struct {
    std::string body;
    std::uint64_t max_values;
  } failing[] = {
      {part(R"(form-data; name="file"; filename="a.json")", "{}") + "--" + kBoundary, 1024},
      {part(R"(form-data; name="file"; filename="a.json")", "{}") +
           part(R"(form-data; name="v")", std::string(2000, 'v')) + closing(),
       1024},
  };
  // Both bodies fail after a complete file part, one for want of a closing delimiter and one
  // because 2000 bytes of value exceed 1024. The directory is checked while `form` is still in
  // scope, so the clean-up has to happen inside ReadForm.
  for (const auto& c : failing) {
    StringSource source(c.body);
    Reader reader(source, kBoundary);
    auto form = ReadForm(reader, dir.Path().string(), c.max_values);
    EXPECT_FALSE(form);
    EXPECT_TRUE(entries(dir.Path()).empty());
  }
}

// Nothing is asserted about the outcome of a seed; one fails the test by crashing or tripping a
// check inside the entry point. The count at the end keeps an empty directory from passing
// unnoticed.
TEST(Multipart, FuzzCorpusRunsCleanly) {
  const fs::path dir = fs::path(TAVRI_SOURCE_DIR) / "fuzz" / "corpus" / "multipart";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0;
  for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
    if (!file.is_regular_file()) continue;
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    fuzz::FuzzMultipart(data);
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << "empty corpus " << dir;
}

}  // namespace
}  // namespace tavri::toolkit::multipart
