// The console core's "info" report decoded into typed records.
#include "framework/console/info.hpp"

#include <gtest/gtest.h>

namespace tavri::framework::console {
namespace {

// The body gives a value to each block the decoder knows and adds an "unknown" member, which has
// to be skipped rather than make the decode fail.
TEST(DecodeInfo, ReadsEveryBlockByItsKeys) {
  const auto body = nlohmann::json::parse(R"({
    "name": "Front desk", "mac": "aa:bb:cc:dd:ee:ff", "anonymous_device_id": "anon", "deviceId": "dev-1",
    "isInternalUser": false, "hasInternet": true, "isSetup": true, "uptime": 12.5,
    "memory": {"free": 1, "total": 4, "available": 2}, "cpu": {"currentload": 0.5, "temperature": 41.0},
    "tstorage": {"disks": [{"model": "ssd", "size": 1000, "slot": 1.0}],
                 "space": [{"device": "md3", "health": "atrisk", "action": "syncing",
                            "reasons": [{"type": "t", "level": "l", "slot": 2}]}]},
    "hardware": {"sysid": 43520, "name": "Console", "shortname": "CN", "isTavrios": true},
    "network": {"interfaces": {"eth0": [{"address": "192.0.2.10", "netmask": "255.255.255.0",
                                          "family": "IPv4", "internal": false, "cidr": "192.0.2.10/24"}]}},
    "firmware": {"token": "tok", "releaseChannel": "release"},
    "features": {"supportForm": true, "deviceList": {"dcp4Events": true}, "infoApis": {"firmwareUpdate": true}},
    "Timezone": "Europe/Berlin", "unknown": {"ignored": true}
  })");
  auto got = DecodeInfo(body);
  ASSERT_TRUE(got) << got.Err().Text();
  const Info& i = got.Value();
  EXPECT_EQ(i.Name, "Front desk");
  EXPECT_TRUE(i.HasInternet);
  EXPECT_EQ(i.Uptime, 12.5);
  // Comparing the whole struct means the braces must follow its field order: free 1, total 4,
  // available 2.
  EXPECT_EQ(i.Memory, (Memory{1, 4, 2}));
  // Stops the test on a wrong count, because disks[0] below has no bounds check. The at() calls
  // further down throw instead.
  ASSERT_EQ(i.TStorage.disks.size(), 1u);
  EXPECT_EQ(i.TStorage.disks[0].slot, 1);  // a whole number in floating-point form
  EXPECT_EQ(i.TStorage.space.at(0).reasons.at(0).slot, 2);
  EXPECT_EQ(i.Hardware.sysid, 43520);
  EXPECT_EQ(i.Network.interfaces.at("eth0").at(0).cidr, "192.0.2.10/24");
  EXPECT_TRUE(i.Features.deviceList.dcp4Events);
  EXPECT_TRUE(i.Features.infoApis.firmwareUpdate);
  EXPECT_EQ(i.ToPublic().timezone, "Europe/Berlin");  // keys match without regard to case
}

// The text names the place by its path: object keys are joined with dots, while map keys and array
// indexes stand in brackets. A number under "internal" in the first entry of "eth0" gives
// network.interfaces[eth0][0].internal, and a body that is itself wrong has an empty path.
TEST(DecodeInfo, AValueOfTheWrongKindFailsWithItsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": 5})", "'name' expected type 'string', got 'number'"},
      {R"({"memory": {"free": "x"}})", "'memory.free' expected type 'int', got 'string'"},
      {R"({"tstorage": {"disks": {}}})", "'tstorage.disks' expected type 'slice', got 'object'"},
      {R"({"network": {"interfaces": {"eth0": [{"internal": 1}]}}})",
       "'network.interfaces[eth0][0].internal' expected type 'bool', got 'number'"},
      {R"([1])", "'' expected type 'struct', got 'array'"},
  };
  for (const auto& [json, want] : cases) {
    auto got = DecodeInfo(nlohmann::json::parse(json));
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.Err().Text(), want);
  }
  // Missing and null members stay at zero.
  auto empty = DecodeInfo(nlohmann::json::parse(R"({"name": null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Value(), Info{});
}

// A list without entries is written as null, not as [], and the member called space goes out under
// the key "spaces".
TEST(StorageJson, ShowsDisksAndSpacesWithTheCoreKeys) {
  Storage s;
  EXPECT_EQ(ToJson(s).dump(), R"({"disks":null,"spaces":null})");
  s.space.push_back(Space{"md3", "health", "none", "raid", 10, 5, 0, 0, {}});
  // Comparing dumped text fixes the key order as well. Plain nlohmann::json sorts its keys and
  // would put "action" first, so the result has to keep insertion order.
  EXPECT_EQ(ToJson(s)["spaces"][0].dump(),
            R"({"device":"md3","health":"health","action":"none","space_type":"raid","total_bytes":10,)"
            R"("used_bytes":5,"estimate":0,"progress":0,"reasons":null})");
}

}  // namespace
}  // namespace tavri::framework::console
