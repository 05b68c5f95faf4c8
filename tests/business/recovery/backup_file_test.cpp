// The backup file as bytes: how it is written and which files a restore
// refuses before it changes anything.
#include "business/recovery/backup_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/backup_fuzz_entry.hpp"

namespace tavri::business::recovery {
namespace {

// Builds backup documents in memory and checks both directions of the codec: EncodeBackup and
// DeviceToJson for what is written, DecodeBackup for the plan read back or the error returned. The
// helpers assemble JSON that is valid by default, so a test changes one detail and the outcome can
// be put down to it. A plan keeps devices, groups and settings as separate optional tables, and
// one missing from the file stays unset. The last test feeds stored seed files to the fuzz entry
// point.
const char* kMacA = "0242AC110001";

// A device record as a backup holds it; `extra` members are merged in.
Json device(const std::string& mac, Json extra = Json::object()) {
  // The defaults decode without error, including the null `Autolink` and the `BootTime` with a
  // fraction and a zone offset. There is no `GUID` key, so a test about it has to add one.
  Json d = {{"ID", "7b4f5a4e-1111-4c7d-9a1b-000000000001"},
            {"Name", "Kitchen"},
            {"Mac", mac},
            {"Platform", "TPL-PORT"},
            {"SysID", "aa04"},
            {"Firmware", "4.2.1"},
            {"IP", "10.0.0.5"},
            {"State", "CONNECTED"},
            {"Username", "ubnt"},
            {"Password", "enc:v1:abc"},
            {"Autolink", nullptr},
            {"PendingRestore", false},
            {"BootTime", "2024-05-01T10:00:00.5+02:00"}};
  // Replaces a default or appends a new key, but can't remove one. `device(kMacA, {{"Platform",
  // "XR-9"}})` differs from the valid record in its platform alone, which leaves one cause for a
  // refusal.
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

Json group(const std::string& name, const std::vector<std::string>& macs) {
  Json members = Json::array();
  for (const auto& m : macs) members.push_back({{"type", "TPL-PORT"}, {"mac", m}});
  return {{"id", "8c000000-0000-4000-8000-000000000001"},
          {"name", name},
          {"settings", {{"volume", 50}}},
          {"metadata", {{"devices", members}}}};
}

Json settings(Json recovery, const std::string& name = "Hall") {
  return {{"space_name", name}, {"recovery_settings", std::move(recovery)}};
}

std::string file(Json records, Json version = 1) {
  // Assembled without EncodeBackup, so the document can carry a wrong version or a table of the
  // wrong type. `version` is a Json for the same reason: "1" is written as a string, 2 as a
  // number.
  return Json{{"Version", version}, {"Records", std::move(records)}}.dump();
}

TEST(BackupFileTest, EncodingKeepsTableOrderEscapesMarkupAndEndsWithANewline) {
  Json records = Json::object();
  // Settings go in first, while the expected text has them last: the encoder imposes its own table
  // order and doesn't follow insertion.
  records["settings"] = settings({{"enabled", false}}, "A<b>&c");
  records["devices"] = Json::array();
  records["groups"] = Json::array();
  const std::string text = EncodeBackup(records);
  EXPECT_EQ(text, R"({"Version":1,"Records":{"devices":[],"groups":[],"settings":{"space_name":)"
                  R"("A\u003cb\u003e\u0026c","recovery_settings":{"enabled":false}}}})"
                  "\n");
  auto plan = DecodeBackup(text);
  ASSERT_TRUE(plan) << plan.Err().Text();
  EXPECT_EQ(plan->Settings->SpaceName, "A<b>&c");
}

TEST(BackupFileTest, DeviceRecordsRoundTrip) {
  device::Device d;
  d.ID = "7b4f5a4e-1111-4c7d-9a1b-000000000001";
  d.Name = "Kitchen";
  d.Mac = kMacA;
  d.Platform = "FEN";
  d.SysID = "aa03";
  d.GUID = "0f000000-0000-4000-8000-0000000000ff";
  d.State = "DISCONNECTED";
  d.Password = "enc:v1:sealed";
  // The length of 5 counts two control bytes and `raw`. Bytes 01 02 72 61 77 come out as the
  // base64 text `AQJyYXc=` below.
  d.Autolink = std::string("\x01\x02raw", 5);
  d.Info.Volume = 40;
  d.BootTime = device::Time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  const Json j = DeviceToJson(d);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing a list of keys pins their order as well as their presence, including fields left
  // unset on `d`, such as `Firmware`.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "ID",        "Name",      "Mac",         "Platform", "SysID",          "GUID",
                "Firmware",  "IP",        "State",       "Info",     "ExtraInfo",      "NowPlaying",
                "Username",  "Password",  "Fingerprint", "Autolink", "PendingRestore", "BootTime",
                "UpdatedAt", "AdoptedAt", "CreatedAt"}));
  EXPECT_EQ(j["Autolink"], "AQJyYXc=");
  // `d.UpdatedAt` was not assigned. An unset time is written as this timestamp, not as null or a
  // missing key, and reads back as `kZeroTime`.
  EXPECT_EQ(j["UpdatedAt"], "0001-01-01T00:00:00Z");

  auto plan = DecodeBackup(EncodeBackup({{"devices", Json::array({j})}}));
  ASSERT_TRUE(plan) << plan.Err().Text();
  ASSERT_EQ(plan->Devices->size(), 1u);
  const auto& back = (*plan->Devices)[0];
  EXPECT_EQ(back.Password, d.Password);
  EXPECT_EQ(back.Autolink, d.Autolink);
  EXPECT_EQ(back.GUID, d.GUID);
  EXPECT_EQ(back.Info, d.Info);
  EXPECT_EQ(back.BootTime, d.BootTime);
  EXPECT_EQ(back.UpdatedAt, device::kZeroTime);
  EXPECT_FALSE(plan->Groups);
  EXPECT_FALSE(plan->Settings);
}

TEST(BackupFileTest, KeysMatchWithoutCaseAndTrailingBytesAreIgnored) {
  Json d = device("02:42:ac:11:00:01");
  Json lower = Json::object();
  for (auto& [k, v] : d.items()) {
    std::string key = k;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower[key] = v;
  }
  const std::string text =
      Json{{"version", 1}, {"RECORDS", {{"devices", Json::array({lower})}}}}.dump() +
      "\n{trailing garbage";
  auto plan = DecodeBackup(text);
  ASSERT_TRUE(plan) << plan.Err().Text();
  ASSERT_EQ(plan->Devices->size(), 1u);
  EXPECT_EQ((*plan->Devices)[0].Mac, kMacA);  // normalised
  EXPECT_EQ((*plan->Devices)[0].Name, "Kitchen");
}

TEST(BackupFileTest, SettingsGetTheirDefaults) {
  // A schedule without amount, frequency or time is accepted because the decoder fills them in;
  // the space core's Validate would refuse an amount of 0 or an empty frequency.
  auto plan = DecodeBackup(file({{"settings", settings({{"enabled", true}})}}));
  ASSERT_TRUE(plan) << plan.Err().Text();
  EXPECT_EQ(plan->Settings->Recovery.MaxAmt, 1);
  EXPECT_EQ(plan->Settings->Recovery.Repeat, "daily");
  EXPECT_EQ(plan->Settings->Recovery.Time, "00:00");
  // No name: the table is skipped, whatever its schedule says.
  EXPECT_TRUE(DecodeBackup(file({{"settings", settings({{"repeat", "hourly"}}, "")}})));
}

TEST(BackupFileTest, RefusedFiles) {
  // 300 levels exceed the limit of 256. The brackets are balanced, so the refusal comes from the
  // depth and not from broken syntax.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // the whole text, or its start when it ends in "*"
  };
  // The start of the error tells how far decoding got: `decoding config` for the document,
  // `restoring table[...]` for one table. A missing version counts as 0 and is refused like 2.
  // MACs are normalised before the duplicate check, so `02:42:AC:11:00:01` collides with
  // `0242AC110001`; an eleven-digit one is reported under the device's name. Group members must be
  // among this file's devices, even when that table is absent. A name of spaces is refused,
  // whereas an empty one skips the settings.
  const std::vector<Case> cases = {
      {"empty", "", "decoding config: *"},
      {"truncated", R"({"Version":1,"Records":{"devices":[)", "decoding config: *"},
      {"not json", "PNG\x89", "decoding config: *"},
      {"too deep", R"({"Version":1,"Records":)" + deep + "}",
       "decoding config: nested deeper than 256 levels"},
      {"array", "[1]", "decoding config: cannot unmarshal array into Backup"},
      {"version as text", file(Json::object(), "1"),
       "decoding config: cannot unmarshal string into Backup.Version of type int"},
      {"version 2", file(Json::object(), 2), "incompatible backup version[2], must be 1"},
      {"no version", R"({"Records":{}})", "incompatible backup version[0], must be 1"},
      {"records array", R"({"Version":1,"Records":[]})",
       "decoding config: cannot unmarshal array into Backup.Records"},
      {"devices object", file({{"devices", Json::object()}}),
       "restoring table[devices]: cannot unmarshal object into device list"},
      {"name a number", file({{"devices", {device(kMacA, {{"Name", 5}})}}}),
       "restoring table[devices]: cannot unmarshal number into Device.Name of type string"},
      {"bad mac", file({{"devices", {device("0242AC11000")}}}),
       "restoring table[devices]: device[Kitchen]: mac[0242AC11000] is not 12 hexadecimal "
       "digits"},
      {"repeated mac", file({{"devices", {device(kMacA), device("02:42:AC:11:00:01")}}}),
       "restoring table[devices]: mac[0242AC110001] appears twice"},
      {"unknown platform", file({{"devices", {device(kMacA, {{"Platform", "XR-9"}})}}}),
       "restoring table[devices]: device[0242AC110001]: unknown platform[XR-9]"},
      {"bad guid", file({{"devices", {device(kMacA, {{"GUID", "nope"}})}}}),
       "restoring table[devices]: device[0242AC110001]: guid[nope] is not a UUID"},
      {"bad time", file({{"devices", {device(kMacA, {{"CreatedAt", "yesterday"}})}}}),
       "restoring table[devices]: Device.CreatedAt: not an RFC 3339 time"},
      {"bad autolink", file({{"devices", {device(kMacA, {{"Autolink", "%%%"}})}}}),
       "restoring table[devices]: Device.Autolink: illegal base64 data"},
      {"long name", file({{"devices", {device(kMacA, {{"Name", std::string(256, 'x')}})}}}),
       "restoring table[devices]: device[0242AC110001].Name: longer than 255 characters"},
      {"unknown member",
       file({{"devices", {device(kMacA)}}, {"groups", {group("G", {"0242AC110002"})}}}),
       "restoring table[groups]: group[G]: member mac[0242AC110002] is not among the backup's "
       "devices"},
      {"group without devices table", file({{"groups", {group("G", {kMacA})}}}),
       "restoring table[groups]: group[G]: member mac[0242AC110001] is not among the backup's "
       "devices"},
      {"group metadata text", file({{"groups", {{{"name", "G"}, {"metadata", "x"}}}}}),
       "restoring table[groups]: cannot unmarshal string into group[G].metadata"},
      {"invalid schedule",
       file({{"settings", settings({{"enabled", true}, {"repeat", "daily"}, {"date", 3}})}}),
       "restoring table[settings]: validating recovery settings: `date` cannot bet set for "
       "frequency `daily`"},
      {"max_amt float", file({{"settings", settings({{"max_amt", 2.5}})}}),
       "restoring table[settings]: cannot unmarshal number into RecoverySettings.max_amt of type "
       "int"},
      {"blank name", file({{"settings", settings({}, "   ")}}),
       "restoring table[settings]: name cannot be blank"},
  };
  for (const auto& c : cases) {
    auto plan = DecodeBackup(c.data);
    ASSERT_FALSE(plan) << c.name;
    const std::string text = plan.Err().Text();
    if (!c.error.empty() && c.error.back() == '*') {
      // `rfind` from position 0 can match only at the start, so this is a prefix test with the
      // star cut off. It leaves the parser's own wording open.
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
  // The message alone doesn't show that callers can recognise this error by kind, so its identity
  // is checked too.
  EXPECT_TRUE(Is(DecodeBackup(file(Json::object(), 2)).Err(), ErrIncompatibleVer));
}

// The fuzz target's seeds run through its property checks in every build.
TEST(BackupFileTest, FuzzCorpusRunsCleanly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TAVRI_SOURCE_DIR) / "fuzz" / "corpus" / "backup";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0;
  for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
    if (!file.is_regular_file()) continue;
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators skip nothing, so whitespace and newlines reach the fuzz
    // target as well.
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    fuzz::FuzzBackup(data);
    ++seeds;
  }
  // Without the count, a directory with no regular files would pass without checking anything.
  EXPECT_GT(seeds, 0) << "empty corpus " << dir;
}

}  // namespace
}  // namespace tavri::business::recovery
