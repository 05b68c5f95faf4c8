/*
 * Runs arbitrary bytes through the backup decoder and aborts as soon as a property does not hold.
 * Refused input only has to carry a reason. An accepted plan is checked against the rules for
 * devices, groups and settings, then the input is decoded again with text appended. Finally the
 * plan's devices are encoded into a new file and decoded once more, and both sides are compared as
 * JSON.
 */
#include "fuzz/backup_fuzz_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "business/device/actions.hpp"
#include "business/recovery/backup_file.hpp"
#include "business/space/core.hpp"

namespace tavri::fuzz {
namespace {

namespace recovery = business::recovery;
using recovery::Json;

// Aborts in every build, where assert would vanish under NDEBUG; libFuzzer treats the abort as a
// crash and keeps the input.
void check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

bool isMac(const std::string& mac) {
  return mac.size() == 12 && std::all_of(mac.begin(), mac.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// The devices as the backup writer puts them into a file.
Json written(const std::vector<business::device::Device>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(recovery::DeviceToJson(d));
  return list;
}

// The device loop must run first: it fills the set of MACs that group members are looked up in.
// With groups but no devices, any member fails.
void checkPlan(const recovery::RestorePlan& plan) {
  std::set<std::string> macs;
  if (plan.Devices) {
    for (const auto& d : *plan.Devices) {
      check(isMac(d.Mac), "device MACs are 12 upper-case hex digits");
      check(macs.insert(d.Mac).second, "no MAC twice");
      check(business::device::HasActionService(d.Platform), "a known platform");
      // 36 is 32 hex digits plus four hyphens; only the length is tested.
      check(d.GUID.empty() || d.GUID.size() == 36, "a canonical GUID or none");
    }
  }
  if (plan.Groups) {
    for (const auto& g : *plan.Groups) {
      for (const auto& m : g.Macs) {
        check(isMac(m), "member MACs are 12 upper-case hex digits");
        check(macs.count(m) == 1, "members are among the backup's devices");
      }
    }
  }
  // With an empty space name the schedule is not checked at all.
  if (plan.Settings && !plan.Settings->SpaceName.empty()) {
    const auto& r = plan.Settings->Recovery;
    check(!business::space::IsBlank(plan.Settings->SpaceName), "a space name that is not blank");
    // Validate returns an error, so true means failure; the cron result below is true on success.
    check(!business::space::Core::Validate(r), "a schedule within the rules");
    check(bool(business::space::Core::GenerateCronExpression(r)), "a schedule with a cron form");
  }
}

}  // namespace

void FuzzBackup(std::span<const std::uint8_t> data) {
  const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
  auto plan = recovery::DecodeBackup(input);
  if (!plan) {
    check(!plan.Err().Text().empty(), "a refusal says why");
    return;
  }
  checkPlan(*plan);

  // Only the first JSON value counts.
  auto again = recovery::DecodeBackup(std::string(input) + " x");
  // Only acceptance is checked here, not that both plans are equal.
  check(bool(again), "text after the first value is ignored");

  if (!plan->Devices) return;
  // A restore must accept every device a backup writes, unchanged.
  const Json devices = written(*plan->Devices);
  Json records = Json::object();
  records[recovery::kDevicesTable] = devices;
  const std::string file = recovery::EncodeBackup(records);
  // The first newline must also be the last character: in "ab\n" both are at index 2.
  check(!file.empty() && file.back() == '\n' && file.find('\n') == file.size() - 1,
        "one line ending with a newline");
  check(file.find_first_of("<>&") == std::string::npos, "markup characters are escaped");
  auto reread = recovery::DecodeBackup(file);
  check(bool(reread), "a written backup restores");
  check(reread->Devices && written(*reread->Devices) == devices, "devices read back the same");
}

}  // namespace tavri::fuzz
