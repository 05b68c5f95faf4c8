#include "toolkit/http/validate.hpp"

#include <gtest/gtest.h>

#include "toolkit/http/context.hpp"

namespace tavri::toolkit::http {
namespace {

struct Settings {
  int volume = 0;
  static const Schema<Settings>& Describe() {
    static const auto s = Schema<Settings>("Settings").Field("Volume", "volume", &Settings::volume, "min=0,max=100");
    return s;
  }
};

struct NewGroup {
  std::string name;
  std::vector<std::string> devices;
  std::string kind;
  std::optional<std::string> note;
  Settings settings;
  static const Schema<NewGroup>& Describe() {
    static const auto s = Schema<NewGroup>("NewGroup")
                              .Field("Name", "name", &NewGroup::name, "required,notblank,max=8")
                              .Field("Devices", "devices", &NewGroup::devices, "omitempty,dive,uuid")
                              .Field("Kind", "kind", &NewGroup::kind, "omitempty,oneof=stereo mono")
                              .Field("Note", "note", &NewGroup::note, "omitempty,min=2")
                              .Field("Settings", "settings", &NewGroup::settings);
    return s;
  }
};

class ValidateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterRule("notblank", [](const FieldValue& v) {
      return v.text.find_first_not_of(" \t\r\n") != std::string_view::npos;
    });
  }
};

std::string fail(const std::string& ns, const std::string& field, const std::string& tag) {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST_F(ValidateTest, BindBodyRules) {
  const std::string uuid = "0a1b2c3d-0000-1111-2222-333344445555";
  const struct {
    std::string body;
    std::string want;  // "" for success
  } cases[] = {
      {R"({"name":"g1"})", ""},
      {R"({"NAME":"g1","extra":1})", ""},
      {R"({})", fail("NewGroup.Name", "Name", "required")},
      {R"({"name":"   "})", fail("NewGroup.Name", "Name", "notblank")},
      {R"({"name":"123456789"})", fail("NewGroup.Name", "Name", "max")},
      {R"({"name":"ümlautäö"})", ""},  // lengths count characters, not bytes
      {R"({"name":"g","devices":[")" + uuid + R"(","nope"]})", fail("NewGroup.Devices[1]", "Devices[1]", "uuid")},
      {R"({"name":"g","devices":[")" + uuid + R"("]})", ""},
      {R"({"name":"g","kind":"quad"})", fail("NewGroup.Kind", "Kind", "oneof")},
      {R"({"name":"g","kind":"mono","note":"x"})", fail("NewGroup.Note", "Note", "min")},
      {R"({"name":"g","note":null})", ""},
      {R"({"name":"g","settings":{"volume":101}})", fail("NewGroup.Settings.Volume", "Volume", "max")},
      {R"({"settings":{"volume":-1}})",
       fail("NewGroup.Name", "Name", "required") + "\n" + fail("NewGroup.Settings.Volume", "Volume", "min")},
      {R"({"name":5})", "json: cannot read integer into NewGroup.name: want text"},
      {R"({"name":"g","settings":{"volume":1.5}})", "json: cannot read number into NewGroup.settings.volume: want integer"},
      {R"([1])", "json: cannot read list into NewGroup: want object"},
      {R"({"name":)", "json: invalid JSON body"},
  };
  for (const auto& c : cases) {
    NewGroup g;
    Error err = BindJson(c.body, g);
    EXPECT_EQ(err.Text(), c.want) << c.body;
  }
}

TEST_F(ValidateTest, ListsValidateEachElement) {
  std::vector<NewGroup> groups;
  EXPECT_EQ(BindJson(R"([{"name":"a"},{"name":""}])", groups).Text(), fail("[1].Name", "Name", "required"));
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_FALSE(BindJson(R"([{"name":"a"}])", groups));
}

TEST_F(ValidateTest, EncodeUsesMemberNamesInOrder) {
  NewGroup g;
  g.name = "g";
  g.devices = {"d"};
  g.settings.volume = 7;
  EXPECT_EQ(ToJson(g).dump(), R"({"name":"g","devices":["d"],"kind":"","note":null,"settings":{"volume":7}})");
}

}  // namespace
}  // namespace tavri::toolkit::http
