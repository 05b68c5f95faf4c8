// The recovery API through the service's real internal HTTP server and curl,
// over a recovery service that keeps its backups as files in a temporary
// folder: statuses, envelopes and exact texts, the events of a restore, and
// what the backup folder holds afterwards.
#include "api/recovery_handlers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "framework/http/service.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/errors.hpp"

namespace tavri::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A valid version 1 backup. ImportCases pads it right after "Lobby", so that word has to stay in
// it.
constexpr char kBackup[] =
    "{\"Version\":1,\"Records\":{\"settings\":{\"space_name\":\"Lobby\"}}}\n";

// Backups are one fixed file; restores check the version and report three tables.
class FileRecovery : public recovery::RecoveryService {
 public:
  // kWrite leaves a full file and succeeds, kFail leaves a partial file and returns an error, and
  // kLate writes nothing and waits until the deadline has passed.
  enum class Backup { kWrite, kFail, kLate };

  Error RunBackup(std::chrono::steady_clock::time_point deadline,
                  const std::string& dest) override {
    // The mode is copied and the lock released before anything slow happens, so the wait of kLate
    // does not block the accessors below.
    const Backup mode = [&] {
      std::lock_guard lock(mu_);
      backups_.push_back(dest);
      return backup_;
    }();
    switch (mode) {
      case Backup::kWrite:
        testing::WriteFile(dest, kBackup);
        return {};
      case Backup::kFail:
        // The partial file is left on purpose: the export test then shows that it is removed after
        // a failure.
        testing::WriteFile(dest, "partial");
        return Error::New("backing up table[devices]: connection refused");
      case Backup::kLate:
        std::this_thread::sleep_until(deadline);
        return toolkit::database::ErrDeadlineExceeded;
    }
    return {};
  }

  // The caller proves that it holds the restore lock by passing it in. The path is recorded only
  // after the lock, format and version checks, so a refused restore does not show up in
  // TakeRestored.
  Error RunRestore(const std::unique_lock<std::mutex>& held, const std::string& path,
                   const std::function<void(int)>& progress) override {
    // Both parts count: a lock on some other mutex is refused, and so is one that failed to lock.
    if (held.mutex() != &restore_mu_ || !held.owns_lock())
      return Error::New("restore lock not held");
    const Json backup = Json::parse(testing::ReadFile(path), nullptr, false);
    // Text that is not JSON parses to a discarded value, which is no object. This has to come
    // before value(), which throws on anything else.
    if (!backup.is_object())
      return Error::New("reading recovery file[" + path + "]: decoding config");
    if (backup.value("Version", 0) != 1) {
      return Errorf("incompatible backup version[{}], must be 1", backup.value("Version", 0));
    }
    {
      std::lock_guard lock(mu_);
      restored_.push_back(path);
    }
    // Progress after each of three tables, as whole percentages; mu_ is already released while the
    // callback runs.
    for (int percent : {33, 66, 100}) progress(percent);
    return {};
  }

  void PostRestore() override {
    std::lock_guard lock(mu_);
    ++post_restores_;
  }

  // Does not wait: when a restore is running the returned lock owns nothing, and the caller has to
  // test owns_lock().
  std::unique_lock<std::mutex> TryLockRestore() override {
    return std::unique_lock<std::mutex>(restore_mu_, std::try_to_lock);
  }

  // Neither takes the restore lock nor records the path, so it works during a restore and leaves
  // no trace in TakeRestored.
  Result<Json> DryRun(const std::string& path) override {
    const Json backup = Json::parse(testing::ReadFile(path), nullptr, false);
    if (backup.value("Version", 0) != 1) {
      return Errorf("incompatible backup version[{}], must be 1", backup.value("Version", 0));
    }
    return Json{{"file", fs::path(path).filename().string()}};
  }

  void SetBackup(Backup b) {
    std::lock_guard lock(mu_);
    backup_ = b;
  }
  std::vector<std::string> Backups() {
    std::lock_guard lock(mu_);
    return backups_;
  }
  // Hands over the recorded paths and empties the list, so each check sees only the restores since
  // the last one.
  std::vector<std::string> TakeRestored() {
    std::lock_guard lock(mu_);
    return std::exchange(restored_, {});
  }
  int PostRestores() {
    std::lock_guard lock(mu_);
    return post_restores_;
  }

 private:
  // Guards the mode and the records below. It is separate from restore_mu_, so they stay readable
  // while a test holds the restore lock.
  std::mutex mu_;
  std::mutex restore_mu_;
  Backup backup_ = Backup::kWrite;
  std::vector<std::string> backups_;
  std::vector<std::string> restored_;
  int post_restores_ = 0;
};

struct Answer {
  int status;
  std::string raw;
  Json body;
  // An answer without an error object yields a text that contains the raw answer, so a failed
  // comparison shows what really came back.
  std::string error() const {
    if (!body.is_object() || !body["err"].is_object()) return "not an error envelope: " + raw;
    return body["err"]["metadata"]["error"].get<std::string>();
  }
};

// Starts the internal server over the fake recovery service for each test, sends requests with
// curl, and then looks at the answer, the fake's records, the events and the backup folder.
class RecoveryHandlersTest : public ::testing::Test {
 protected:
  RecoveryHandlersTest() : runtime_(2, 2) {
    // Port 0 lets the system pick a free port, which is read back once the server runs.
    auto cfg = toolkit::Config::Parse(R"({"log": {"level": "info", "folder": ")" + (dir_ / "logs") +
                                      R"("}, "http": {"internal": {"port": 0}}})");
    core_ = std::make_unique<framework::Core>(*cfg);
    server_ = std::make_unique<framework::HttpService>(*core_, runtime_, true);
    fs::create_directories(folder_);
    recovery::Options options;
    // Short, because the late export really waits for this deadline to pass.
    options.export_deadline = std::chrono::milliseconds(300);
    for (framework::API& api :
         RecoveryRoutes(resp_, service_, events_, folder_.string(), options)) {
      server_->RegisterHandler(api.method, api.path, std::move(api.handler), api.is_public,
                               api.runs);
    }
    // The limit goes by the full path, so /api is put in front of the route's own path.
    server_->SetBodyLimit(std::string("/api") + recovery::kImportPath, recovery::kImportBodyLimit);
    // An EXPECT and not an ASSERT, because the ASSERT macros cannot be used in a constructor.
    EXPECT_FALSE(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/space/recovery";
  }

  Answer curl(const std::string& args) {
    const std::string out = dir_ / "answer";
    // Without this, an answer that has no body could show the body of the request before it.
    fs::remove(out);
    // The body goes to the file and only the status code to standard output. If no answer came,
    // the status ends up as 0.
    const std::string status =
        testing::Shell("curl -s -o " + out + " -w '%{http_code}' " + args + " 2>/dev/null");
    Answer a{std::atoi(status.c_str()), testing::ReadFile(out), Json()};
    a.body = Json::parse(a.raw, nullptr, false);
    return a;
  }
  Answer get(const std::string& suffix = "") { return curl("'" + base_ + suffix + "'"); }
  Answer post(const std::string& body, const std::string& query = "") {
    // The body travels in a file, so its quotes need no escaping for the shell.
    testing::WriteFile(dir_ / "request.json", body);
    return curl("-H 'Content-Type: application/json' --data-binary @" + (dir_ / "request.json") +
                " '" + base_ + query + "'");
  }
  Answer import(const std::string& form_args) { return curl(form_args + " " + base_ + "/import"); }

  // A file under the test's own directory with this content.
  std::string file(const std::string& name, const std::string& content) {
    // The prefix keeps inputs apart from the answer and request files in the same directory.
    const std::string path = dir_ / ("in-" + name);
    testing::WriteFile(path, content);
    return path;
  }

  // The folder's entries; the temporary area must hold nothing.
  std::set<std::string> folder() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      const std::string name = e.path().filename().string();
      // Checked and then left out, so expected sets name only stored files, and each call also
      // proves that no temporary file was left.
      if (name == ".tmp") {
        EXPECT_TRUE(fs::is_empty(e.path())) << "temporary files left";
        continue;
      }
      out.insert(name);
    }
    return out;
  }

  // Sets a file's age by its modification time, which is what decides the latest backup.
  void touch(const std::string& name, int seconds_ago) {
    fs::last_write_time(folder_ / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  // Takes the recorded events out, so a second call sees only newer ones, and reports any event
  // that is not about progress.
  std::vector<int> progressEvents() {
    std::vector<int> out;
    for (const auto& e : events_.Take()) {
      EXPECT_EQ(e.name, "RESTORE_PROGRESS");
      out.push_back(e.payload["percent"].get<int>());
    }
    return out;
  }

  // First, since folder_ is built from it and the files have to outlive the members that use them.
  testing::TempDir dir_;
  fs::path folder_ = dir_.Path() / "recovery";
  std::shared_ptr<testing::MemorySink> http_log_ = std::make_shared<testing::MemorySink>();
  toolkit::http::RespLogger resp_{testing::MemoryLogger("http", http_log_)};
  FileRecovery service_;
  testing::RecordingEvents events_;
  toolkit::net::Runtime runtime_;
  std::unique_ptr<framework::Core> core_;
  // Destroyed before the core, the runtime, the events and the fake service, all declared above it
  // and used by the server or its handlers.
  std::unique_ptr<framework::HttpService> server_;
  std::string base_;
};

// Fills the folder with good, foreign, hidden and half-written entries and compares the whole
// answers, so key order and the count fields are covered too.
TEST_F(RecoveryHandlersTest, QueryListsBackupsAndTheLatest) {
  // A folder that exists but is empty gives an empty collection, also when only the latest is
  // asked for.
  EXPECT_EQ(get().raw,
            R"({"err":null,"type":"collection","data":[],"offset":0,"limit":0,"total":0})");
  EXPECT_EQ(get("?latest").raw, get().raw);

  for (const char* name : {"1_1700000000.json", "2_1700000001.json", "notes.txt",
                           "1_1700000009.json.tmp-ab12cd34", ".hidden"}) {
    testing::WriteFile(folder_ / name, kBackup);
  }
  fs::create_directories(folder_ / ".tmp");
  testing::WriteFile(folder_ / ".tmp/export-1.json", kBackup);
  // The times are spread so that the version 2 file, 100 seconds old, is the newest entry that
  // counts. The hidden file and the half-written one are newer and must not win.
  touch("1_1700000000.json", 300);
  touch("notes.txt", 200);
  touch("2_1700000001.json", 100);
  touch("1_1700000009.json.tmp-ab12cd34", 0);  // a backup being written: never listed
  touch(".hidden", 0);

  // Version and created_at come from the file name and not from the content or the modification
  // time: the second file holds a version 1 backup and is still listed as version 2 and
  // incompatible.
  const std::string list =
      R"({"err":null,"type":"collection","data":[)"
      R"({"filename":"1_1700000000.json","created_at":"1700000000","version":1,"compatible":true},)"
      R"({"filename":"2_1700000001.json","created_at":"1700000001","version":2,"compatible":false}],)"
      R"("offset":0,"limit":0,"total":2})";
  const std::string newest =
      R"({"err":null,"type":"collection","data":)"
      R"({"filename":"2_1700000001.json","created_at":"1700000001","version":2,"compatible":false},)"
      R"("offset":0,"limit":0,"total":1})";
  // The parameter works as a switch: it is on when bare, empty or "False", and off when missing or
  // exactly "false".
  const struct {
    std::string query;
    std::string want;
  } cases[] = {
      {"", list},           {"?latest=false", list},  {"?latest", newest},
      {"?latest=", newest}, {"?latest=true", newest}, {"?latest=False", newest},
  };
  for (const auto& c : cases) {
    Answer a = get(c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.raw, c.want) << c.query;
  }
  // The foreign file does not fail the listing; it is skipped and leaves this log entry.
  EXPECT_NE(
      http_log_->Text().find("[error] http - parsing filename: \"improper format[notes.txt]\""),
      std::string::npos)
      << http_log_->Text();

  // The newest entry counts whatever its name.
  touch("notes.txt", 10);
  Answer bad = get("?latest");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.error(), "improper format[notes.txt]");
  EXPECT_EQ(get().raw, list);

  fs::remove_all(folder_);
  // A missing folder is an error and not an empty list.
  EXPECT_EQ(get().status, 500);
}

// A name needs exactly one underscore. Before it stands a whole number with an optional sign;
// after it, everything up to the last dot is created_at, so "+1_x.tar.gz" gives 1 and "x.tar". An
// extension is not required.
TEST(RecoveryParseFilename, Table) {
  const struct {
    std::string name;
    std::string error;  // empty: parsed
    std::int64_t version;
    std::string created_at;
  } cases[] = {
      {"1_1700000000.json", "", 1, "1700000000"},
      {"2_1700000000.json", "", 2, "1700000000"},
      {"1_abc", "", 1, "abc"},
      {"+1_x.tar.gz", "", 1, "x.tar"},
      {"-3_x", "", -3, "x"},
      {"1_2_3.json", "improper format[1_2_3.json]", 0, ""},
      {"notes.txt", "improper format[notes.txt]", 0, ""},
      {"x_1.json", "parsing version \"x\": invalid syntax", 0, ""},
      {"_1.json", "parsing version \"\": invalid syntax", 0, ""},
      {"99999999999999999999_1.json",
       "parsing version \"99999999999999999999\": value out of range", 0, ""},
  };
  for (const auto& c : cases) {
    auto parsed = recovery::ParseFilename(c.name);
    if (!c.error.empty()) {
      // An expected error ends the case here, because a failed result has no fields to compare.
      EXPECT_EQ(parsed.Err().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.Err().Text();
    EXPECT_EQ(parsed->version, c.version) << c.name;
    EXPECT_EQ(parsed->created_at, c.created_at) << c.name;
    // Only version 1 is compatible; 2 and -3 parse well and are still marked as not compatible.
    EXPECT_EQ(parsed->compatible, c.version == 1) << c.name;
  }
}

TEST_F(RecoveryHandlersTest, RestoreByName) {
  testing::WriteFile(folder_ / "1_1700000000.json", kBackup);
  testing::WriteFile(folder_ / "2_1700000001.json", R"({"Version":2,"Records":{}})");

  const struct {
    std::string body;
    int status;
    std::string error;  // empty: any
  } refused[] = {
      {"{", 400, ""},
      {"{}", 400,
       "Key: 'restoreReq.Filename' Error:Field validation for 'Filename' failed on the 'required' "
       "tag"},
      {R"({"filename":"nope.json"})", 404, "file[nope.json], not present on system"},
      {R"({"filename":".."})", 404, "file[..], not present on system"},
      {R"({"filename":".tmp"})", 404, "file[.tmp], not present on system"},
      {R"({"filename":"2_1700000001.json"})", 500, "incompatible backup version[2], must be 1"},
  };
  // Made before the loop, so the ".tmp" case meets a directory that exists and still gets 404,
  // just as ".." does.
  fs::create_directories(folder_ / ".tmp");
  for (const auto& c : refused) {
    Answer a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.body;
    }
  }
  // The version 2 file got as far as the restore service and was refused there, so nothing was
  // recorded and the follow-up step did not run.
  EXPECT_TRUE(service_.TakeRestored().empty());
  EXPECT_EQ(service_.PostRestores(), 0);

  // Only the last element of the name counts.
  Answer ok = post(R"({"FILENAME":"../../elsewhere/1_1700000000.json"})");
  // The key was sent in capitals, so its case does not matter. The path in front of the name is
  // dropped and the file is taken from the backup folder.
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.raw, "");
  EXPECT_EQ(service_.TakeRestored(),
            std::vector<std::string>{(folder_ / "1_1700000000.json").string()});
  EXPECT_EQ(progressEvents(), (std::vector<int>{33, 66, 100}));
  // The follow-up step runs once after the successful restore.
  EXPECT_EQ(service_.PostRestores(), 1);

  // While another restore holds the lock nothing is read.
  {
    // The test thread holds the lock while the server's thread tries it, so the request is refused
    // at once instead of waiting.
    auto held = service_.TryLockRestore();
    ASSERT_TRUE(held.owns_lock());
    Answer busy = post(R"({"filename":"1_1700000000.json"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body["err"]["msg"], "Conflict");
    EXPECT_EQ(busy.error(), "a restore is already running");
  }
  EXPECT_TRUE(service_.TakeRestored().empty());
  EXPECT_EQ(folder(), (std::set<std::string>{"1_1700000000.json", "2_1700000001.json"}));
}

TEST_F(RecoveryHandlersTest, DryRunReportsAndRestoresNothing) {
  testing::WriteFile(folder_ / "1_1700000000.json", kBackup);
  testing::WriteFile(folder_ / "2_1700000001.json", R"({"Version":2,"Records":{}})");
  // A restore in progress does not hold a dry run up.
  auto held = service_.TryLockRestore();
  ASSERT_TRUE(held.owns_lock());

  Answer ok = post(R"({"filename":"1_1700000000.json"})", "?dryRun=true");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["data"], (Json{{"file", "1_1700000000.json"}})) << ok.raw;
  // A dry run answers 400 for an incompatible version, where a real restore of such a file answers
  // 500 with the same text.
  Answer refused = post(R"({"filename":"2_1700000001.json"})", "?dryRun=true");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "incompatible backup version[2], must be 1");
  EXPECT_EQ(post(R"({"filename":"nope.json"})", "?dryRun=true").status, 404);
  // Any other value is a restore, refused while the lock is held.
  EXPECT_EQ(post(R"({"filename":"1_1700000000.json"})", "?dryRun=false").status, 409);
  EXPECT_TRUE(service_.TakeRestored().empty());
  EXPECT_EQ(service_.PostRestores(), 0);
}

TEST_F(RecoveryHandlersTest, ExportStreamsAFileThatDoesNotStay) {
  // A scheduled backup of this very second is left alone.
  const std::string scheduled =
      "1_" +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()) +
      ".json";
  // An export that used the name of a scheduled backup would overwrite this content, which is read
  // again at the end.
  testing::WriteFile(folder_ / scheduled, "scheduled");

  Answer ok = get("/export");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.raw, kBackup);
  // The answer carries no content type, so curl prints an empty string.
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{content_type}' " + base_ + "/export"), "");
  // Both exports so far wrote below .tmp, where the listing does not look, and under a name of
  // their own.
  for (const std::string& dest : service_.Backups()) {
    EXPECT_EQ(fs::path(dest).parent_path(), folder_ / ".tmp");
    EXPECT_EQ(fs::path(dest).filename().string().rfind("export-", 0), 0u) << dest;
  }
  EXPECT_EQ(folder(), std::set<std::string>{scheduled});

  service_.SetBackup(FileRecovery::Backup::kFail);
  Answer failed = get("/export");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "backing up table[devices]: connection refused");
  // The fake left a partial file this time, and folder() would report it.
  EXPECT_EQ(folder(), std::set<std::string>{scheduled});

  // The fake returns once the 300 ms given to the fixture have passed, and its deadline error
  // becomes 408 rather than 500.
  service_.SetBackup(FileRecovery::Backup::kLate);
  Answer late = get("/export");
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(
      late.raw,
      R"({"err":{"msg":"Request Timeout","data":[],"metadata":{"error":"context deadline exceeded"}},)"
      R"("type":"single","data":null})");
  EXPECT_EQ(folder(), std::set<std::string>{scheduled});
  EXPECT_EQ(testing::ReadFile(folder_ / scheduled), "scheduled");
}

// Uploads one form after another into the same folder. The order matters: the second case gets its
// 409 only because the first one stored that name.
TEST_F(RecoveryHandlersTest, ImportCases) {
  const std::string json300 = [] {
    std::string s = kBackup;
    // Adds spaces inside the string value, so the text stays valid JSON. The backup has 60 bytes,
    // so 240 spaces are put in.
    s.insert(s.find("Lobby") + 5, std::string(300 - s.size(), ' '));
    return s;
  }();
  ASSERT_EQ(json300.size(), 300u);
  const std::string good = file("good.json", json300);
  const std::string v2 = file("v2.json", R"({"Version":2,"Records":{}})");
  // 9 MiB of spaces before a valid backup is over the file limit of 8192 KB but passes the body
  // limit. The 17 MiB file below exceeds the body limit itself and gets 413.
  const std::string big = file("big.json", std::string(9 << 20, ' ') + kBackup);
  const std::string huge = file("huge.json", std::string(17 << 20, ' '));
  const std::string png =
      file("x.png", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16) + std::string(600, 'p'));
  const std::string mustBeOne = "must restore one file at a time";
  const std::string formats =
      "unaccepted file format: must be one of[[.json text/plain; charset=utf-8]], received";

  const struct {
    std::string args;
    int status;
    std::string error;                   // empty: any
    std::vector<std::string> new_files;  // added to the folder
    bool restored;
  } cases[] = {
      {"-F 'file=@" + good + ";filename=1_1700000000.json'", 204, "", {"1_1700000000.json"}, true},
      {"-F 'file=@" + good + ";filename=1_1700000000.json'",
       409,
       "file already exists: 1_1700000000.json",
       {},
       false},
      {"-F 'file=@" + good + ";filename=a.json' -F 'file=@" + good + ";filename=b.json'",
       400,
       mustBeOne,
       {},
       false},
      {"-F 'other=@" + good + "'", 400, mustBeOne, {}, false},
      {"-F 'file=@" + big + "'", 400, "max file size exceeded: must be <= 8192 KB", {}, false},
      {"-F 'file=@" + png + ";filename=x.json'", 400, formats + "[image/png]", {}, false},
      {"-F 'file=@" + good + ";filename=b.txt'", 400, formats + "[.txt]", {}, false},
      {"-F 'file=@" + good + ";filename=../../up/1_2.json'", 204, "", {"1_2.json"}, true},
      {"-F \"file=@" + good + ";filename=$(printf '1_\\001\\177.json')\"",
       204,
       "",
       {"1___.json"},
       true},
      {"-F 'file=@" + good + ";filename=..'", 400, "invalid file name: \"..\"", {}, false},
      {"-F 'file=@" + good + ";filename=.hidden.json'",
       400,
       "invalid file name: \".hidden.json\"",
       {},
       false},
      {"-H 'Content-Type: application/json' --data-binary @" + good,
       500,
       "parsing multipart form: request Content-Type isn't multipart/form-data",
       {},
       false},
      {"-F 'file=@" + v2 + ";filename=2_1.json'",
       500,
       "incompatible backup version[2], must be 1",
       {"2_1.json"},
       false},
      // Beyond the body limit: refused before anything is parsed.
      {"-F 'file=@" + huge + "'", 413, "", {}, false},
  };
  // Grows with the files each case stores, so the comparison shows both that accepted uploads stay
  // and that refused ones leave nothing. The version 2 upload fails with 500 but its file is kept.
  std::set<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    Answer a = import(c.args);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << a.raw;
    }
    if (c.status == 204) {
      EXPECT_EQ(a.raw, "");
    }
    expected.insert(c.new_files.begin(), c.new_files.end());
    EXPECT_EQ(folder(), expected);
    for (const std::string& name : c.new_files) {
      struct stat st {};
      // Stored backups are readable and writable by the owner only; the mask removes the file type
      // bits.
      ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    const auto restored = service_.TakeRestored();
    if (c.restored) {
      ASSERT_EQ(restored.size(), 1u);
      // The restore reads the stored file under its cleaned name: "../../up/1_2.json" became
      // "1_2.json", and two control characters became underscores in "1___.json".
      EXPECT_EQ(restored[0], (folder_ / c.new_files.front()).string());
      EXPECT_EQ(testing::ReadFile(restored[0]), json300);
      EXPECT_EQ(progressEvents(), (std::vector<int>{33, 66, 100}));
    } else {
      EXPECT_TRUE(restored.empty());
      EXPECT_TRUE(events_.Take().empty());
    }
  }
  // One follow-up for each of the three uploads answered with 204; the failed version 2 restore
  // adds none.
  EXPECT_EQ(service_.PostRestores(), 3);

  // While another restore holds the lock nothing is parsed or stored.
  auto held = service_.TryLockRestore();
  Answer busy = import("-F 'file=@" + good + ";filename=1_9.json'");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "a restore is already running");
  EXPECT_EQ(folder(), expected);
}

}  // namespace
}  // namespace tavri::api
