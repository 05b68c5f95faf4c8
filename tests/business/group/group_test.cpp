/*
 * Checks the group metadata record on plain values, with no database or broker. One two-member
 * record is turned into the stored JSON and back, then into the list sent to a device, and both
 * results are compared as exact text because the two forms name the count and the member list
 * differently. The rest covers input that must be refused and the comparison that tells whether a
 * device's reported groups match the stored ones.
 */
#include "business/group/group.hpp"

#include <gtest/gtest.h>

namespace tavri::business::group {
namespace {

Metadata Lobby() {
  return {"0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11",
          "Lobby",
          "239.1.2.3",
          kMulticastPort,
          2,
          {{"FEN", "AABBCCDDEE01", "Desk", "10.0.0.7"},
           {"TPL-PORT", "AABBCCDDEE02", "Bar", "10.0.0.8"}}};
}

TEST(GroupMetadata, JsonUsesTheStoredKeysAndReadsBack) {
  const Metadata m = Lobby();
  EXPECT_EQ(ToJson(m).dump(),
            R"({"group_id":"0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11","name":"Lobby",)"
            R"("multicast_ip":"239.1.2.3","multicast_port":3567,"device_count":2,"devices":[)"
            R"({"type":"FEN","mac":"AABBCCDDEE01","name":"Desk","ip":"10.0.0.7"},)"
            R"({"type":"TPL-PORT","mac":"AABBCCDDEE02","name":"Bar","ip":"10.0.0.8"}]})");
  auto back = MetadataFromJson(ToJson(m));
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(*back, m);

  // Keys in any case, a number with a fraction, no member list.
  auto loose = MetadataFromJson(Json::parse(
      R"({"GROUP_ID":"g","Name":"n","multicast_port":3567.9,"device_count":0,"devices":null})"));
  ASSERT_TRUE(loose) << loose.Err().Text();
  // 3567.9 is cut to 3567, not rounded up, the absent multicast_ip reads as an empty string, and
  // null devices gives an empty list.
  EXPECT_EQ(*loose, (Metadata{"g", "n", "", 3567, 0, {}}));
}

TEST(GroupMetadata, MalformedJsonIsAnError) {
  // Each text is valid JSON, so the refusal comes from MetadataFromJson. The wrong type moves from
  // the root to a field, then to the list, an element and a field of an element.
  for (const char* text :
       {R"([])", R"("text")", R"({"name":7})", R"({"multicast_port":"3567"})", R"({"devices":{}})",
        R"({"devices":[1]})", R"({"devices":[{"mac":1}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(MetadataFromJson(Json::parse(text)));
  }
}

TEST(GroupMetadata, SetGroupsCarriesEveryFieldUnderTheDeviceKeys) {
  auto sent = ToSetGroups({Lobby()});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ToJson().dump(),
            R"({"group_id":"0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11","name":"Lobby",)"
            R"("multicast_ip":"239.1.2.3","multicast_port":3567,"dev_count":2,"dev_info":[)"
            R"({"type":"FEN","mac":"AABBCCDDEE01","name":"Desk","ip":"10.0.0.7"},)"
            R"({"type":"TPL-PORT","mac":"AABBCCDDEE02","name":"Bar","ip":"10.0.0.8"}]})");
  EXPECT_TRUE(ToSetGroups({}).empty());
}

TEST(GroupMetadata, MembershipIsComparedBySetOfGroupsAndMemberMacs) {
  const Metadata a = Lobby();
  Metadata b = a;
  b.GroupID = "9d0e4b1a-1111-4a2b-8c3d-000000000002";
  b.DeviceInfo.pop_back();

  Metadata reordered = a;
  std::swap(reordered.DeviceInfo[0], reordered.DeviceInfo[1]);
  Metadata renamed = a;
  renamed.Name = "Hall";
  renamed.DeviceInfo[0].IP = "10.9.9.9";
  // The count says 7 while the list still holds two members; the comparison goes by the list.
  renamed.DeviceCount = 7;
  Metadata macs_formatted = a;
  macs_formatted.GroupID = "0B6F3C9E-6A1C-4C43-9B36-3F1F2A7D4E11";
  // Equal to AABBCCDDEE01 once case and separators are ignored.
  macs_formatted.DeviceInfo[0].Mac = "aa:bb:cc:dd:ee:01";
  Metadata other_member = a;
  other_member.DeviceInfo[1].Mac = "AABBCCDDEE03";
  Metadata fewer_members = a;
  fewer_members.DeviceInfo.pop_back();

  struct Case {
    const char* what;
    std::vector<Metadata> reported, stored;
    bool same;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"same lists", {a, b}, {a, b}, true},
      {"groups in another order", {b, a}, {a, b}, true},
      {"members in another order", {reordered}, {a}, true},
      {"only names, addresses and counts differ", {renamed}, {a}, true},
      {"ids and MACs written differently", {macs_formatted}, {a}, true},
      {"device reports nothing", {}, {a}, false},
      {"device reports a group the database lacks", {a, b}, {a}, false},
      {"another member", {other_member}, {a}, false},
      {"a member missing", {fewer_members}, {a}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SameMembership(c.reported, c.stored), c.same);
    // Swapping the sides must not change the answer. It also turns "a group the database lacks"
    // into a stored group the device did not report.
    EXPECT_EQ(SameMembership(c.stored, c.reported), c.same);
  }
}

}  // namespace
}  // namespace tavri::business::group
