// The device record's views and helpers.
#include "business/device/device.hpp"

#include <gtest/gtest.h>

namespace tavri::business::device {
namespace {

using namespace std::chrono_literals;

// Builds times from Unix seconds so that expected texts can be traced: 1700000000 is
// 2023-11-14T22:13:20Z, and the optional microseconds become its fraction.
Time at(std::int64_t unix_seconds, std::chrono::microseconds frac = 0us) {
  return Time(std::chrono::seconds(unix_seconds)) + frac;
}

TEST(Device, ConnType) {
  struct Case {
    std::string iface;
    std::optional<std::string> autolink;
    std::string want;
  };
  // The interface name is looked at with its case significant, so "Eth0" is unknown. With no
  // interface name, the mere presence of an autolink record means wifi.
  const Case cases[] = {
      {"eth0", std::string("{}"), "ethernet"},  // the cable wins over an autolink record
      {"eth1", std::nullopt, "ethernet"},
      {"wlan0", std::nullopt, "wifi"},
      {"", std::string(), "wifi"},  // present but empty still counts
      {"", std::nullopt, "unknown"},
      {"ppp0", std::nullopt, "unknown"},
      {"Eth0", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    Device d;
    d.ExtraInfo.OutgoingIFace = c.iface;
    d.Autolink = c.autolink;
    EXPECT_EQ(d.ConnType(), c.want) << c.iface;
    EXPECT_EQ(d.AutolinkCapable(), c.autolink.has_value());
  }
}

// The accepted form is 17 bytes: six pairs with one byte between them, which is skipped unchecked.
// The pairs must be ASCII letters or digits and are upper-cased. The case ending in two non-ASCII
// bytes has the right length, 15 + 2 = 17, and is refused for its content alone.
TEST(Device, UnformatMac) {
  struct Case {
    std::string in, want;  // want empty: ErrInvalidMacFormat
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:0f", "AABBCCDDEE0F"},
      {"aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF"},
      {"AAxBBxCCxDDxEEx01", "AABBCCDDEE01"},  // any separator
      {"zz:yy:cc:dd:ee:ff", "ZZYYCCDDEEFF"},  // letters beyond F pass
      {"aabbccddeeff", ""},
      {"aa:bb:cc:dd:ee:f", ""},
      {"aa:bb:cc:dd:ee:fff", ""},
      {"aa:bb:cc:dd:ee:f-", ""},
      {"aa:bb:cc:dd:ee:\xc3\xa9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = UnformatMac(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(Is(got.Err(), ErrInvalidMacFormat));
      EXPECT_EQ(got.Err().Text(), "unexpected mac format");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// System IDs are matched exactly, so the upper-case "AA03" is as unknown as an empty one.
TEST(Device, DefaultName) {
  EXPECT_EQ(*DefaultName("aa03"), "Tavri Drivebox");
  EXPECT_EQ(*DefaultName("aa04"), "Tavri Streamdock");
  EXPECT_EQ(*DefaultName("aa05"), "Tavri Streamdock");
  for (const char* id : {"AA03", "aa06", ""}) {
    auto got = DefaultName(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.Err().Text(), "unknown device");
  }
}

// Values other than the two constants are neither kind, so a false IsNormal does not imply
// standalone.
TEST(Device, AdoptionType) {
  EXPECT_TRUE(kAdoptionNormal.IsNormal());
  EXPECT_FALSE(kAdoptionNormal.IsStandalone());
  EXPECT_TRUE(kAdoptionStandalone.IsStandalone());
  for (int v : {0, 3, -1}) {
    EXPECT_FALSE(AdoptionType{v}.IsNormal());
    EXPECT_FALSE(AdoptionType{v}.IsStandalone());
  }
}

// UpdatedAt and CreatedAt are left unset on purpose, and the password has a recognisable text,
// because ToAPI checks how zero times are printed and that the secret does not get out.
Device sample() {
  Device d;
  d.ID = "0b9c8e3c-0000-4000-8000-000000000001";
  d.Name = "Lobby";
  d.Mac = "AABBCCDDEEFF";
  d.Platform = "TPL-PORT";
  d.SysID = "aa04";
  d.GUID = "0b9c8e3c-0000-4000-8000-0000000000aa";
  d.Firmware = "1.2.3";
  d.IP = "10.0.0.7";
  d.State = kConnected;
  d.Username = "admin";
  d.Password = "enc:v1:secret-form";
  d.Info.Volume = 40;
  d.NowPlaying = {"So What", "Miles Davis", "Kind of Blue", 545, 12, "/tmp/cover.jpg"};
  d.BootTime = at(1700000000, 123456us);
  d.AdoptedAt = at(1700000100);
  return d;
}

TEST(Device, ToAPI) {
  Device d = sample();
  Json j = ToJson(d.ToAPI());
  // The local file path is replaced by an album art route. The expected ID is a constant, so it
  // must be derived from the record and not drawn at random.
  EXPECT_EQ(j["now_playing"]["cover_path"], "/api/v1/albumart/2cc9b71b-2db1-30a0-8c14-f82bf75cec99");
  EXPECT_EQ(j["now_playing"]["song"], "So What");
  EXPECT_EQ(j["boot_time"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(j["adopted_at"], "2023-11-14T22:15:00Z");
  // An unset time is printed as the first instant of year 1, not left out or sent as null.
  EXPECT_EQ(j["updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("groups"));
  EXPECT_FALSE(j.contains("password"));
  // The whole output is searched, so the password would be found under another key as well.
  EXPECT_EQ(j.dump().find("secret-form"), std::string::npos);
  EXPECT_FALSE(j["extra_info"].contains("wifi_ip"));
  EXPECT_EQ(d.NowPlaying.CoverPath, "/tmp/cover.jpg") << "the record itself is untouched";

  d.NowPlaying.CoverPath.clear();
  EXPECT_EQ(ToJson(d.ToAPI())["now_playing"]["cover_path"], "");

  DeviceWithGroups g;
  // Only the base part is assigned, so Groups stays empty. An empty list leaves the key out
  // entirely.
  static_cast<Device&>(g) = d;
  EXPECT_FALSE(ToJson(g.ToAPI()).contains("groups"));
  g.Groups = {"g1", "g2"};
  EXPECT_EQ(ToJson(g.ToAPI())["groups"], Json::array({"g1", "g2"}));
}

// The order of keys is part of what is checked, which works only because the JSON type keeps
// insertion order.
TEST(Device, ApiKeyOrder) {
  std::vector<std::string> keys;
  const Json j = ToJson(sample().ToAPI());
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mac", "platform", "sys_id", "guid", "firmware",
                                            "ip", "state", "username", "info", "extra_info", "now_playing",
                                            "boot_time", "updated_at", "adopted_at", "created_at"}));
}

TEST(Device, ToVelmo) {
  Device d = sample();
  auto v = d.ToVelmo();
  EXPECT_EQ(v.UniqueID, d.ID);
  EXPECT_EQ(v.Mac, d.Mac);
  EXPECT_EQ(v.IP, d.IP);
  EXPECT_EQ(v.Name, d.Name);
  EXPECT_EQ(v.Firmware, d.Firmware);
  EXPECT_EQ(v.Status, "online");
  // The sample's 123456 microseconds are dropped, as this view carries whole seconds.
  EXPECT_EQ(v.StartupTime, 1700000000);
  EXPECT_EQ(v.AdoptionTime, 1700000100);
  EXPECT_EQ(v.GUID, d.GUID);
  EXPECT_EQ(v.Shortname, "TPL-PORT");
  EXPECT_TRUE(v.FirmwareStatus.empty());

  d.BootTime = kZeroTime;
  d.AdoptedAt = kZeroTime;
  d.State = kGettingReady;
  v = d.ToVelmo();
  // The zero time is year 1, which lies 62135596800 seconds before the Unix epoch; it is passed on
  // as that negative number, not as 0.
  EXPECT_EQ(v.StartupTime, -62135596800);
  EXPECT_EQ(v.AdoptionTime, -62135596800);
  EXPECT_EQ(v.Status, "adopting");
}

TEST(Device, TextForm) {
  EXPECT_EQ(sample().String(), "[Lobby] platform[TPL-PORT] mac[AABBCCDDEEFF] ip[10.0.0.7] state[CONNECTED] fw[1.2.3]");
  EXPECT_EQ(fmt::format("{}", sample()), sample().String());
}

TEST(Device, JsonColumns) {
  ExtraInfo e;
  e.WifiIP = "10.1.1.1";
  // A value of 2^40 does not fit in 32 bits, so the round trip would expose a narrowing
  // conversion.
  e.Uptime = 1LL << 40;
  EXPECT_EQ(ToJson(e)["wifi_ip"], "10.1.1.1");
  EXPECT_EQ(*ExtraInfoFromJson(ToJson(e)), e);

  // Full JSON with zero values; the track's title is stored as "song".
  EXPECT_EQ(ToJson(Info{}).dump(),
            R"({"locating":false,"volume":0,"source":"","stream_playing":false,"service":"","upgrade_status":""})");
  EXPECT_EQ(ToJson(Track{}).dump(), R"({"song":"","artist":"","album":"","length":0,"current":0,"cover_path":""})");

  // Keys match without regard to case; unknown keys and nulls are ignored.
  auto info = InfoFromJson(Json::parse(R"({"VOLUME": 7, "Stream_Playing": true, "extra": 1, "source": null})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Volume, 7);
  EXPECT_TRUE(info->StreamPlaying);

  // Unlike DecodeElementInfo, a known key with the wrong type fails the whole decode. The last
  // entry is 2^64 - 1, a valid JSON integer above the largest signed 64-bit value.
  const char* bad[] = {R"({"volume": "7"})", R"({"volume": 1.5})", R"({"locating": 1})", R"([1])",
                       R"({"volume": 18446744073709551615})"};
  for (const char* text : bad) EXPECT_FALSE(InfoFromJson(Json::parse(text))) << text;
  EXPECT_FALSE(TrackFromJson(Json::parse(R"({"song": 3})")));
}

}  // namespace
}  // namespace tavri::business::device
