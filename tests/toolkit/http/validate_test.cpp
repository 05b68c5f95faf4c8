/*
 * Pins how a JSON body is bound to a struct and the exact error text when that fails. Each bound
 * struct has a static Describe() that ties a C++ name, a JSON key, a member pointer and optional
 * rules together; BindJson fills and validates from it, and ToJson writes from it. Body and type
 * errors start with "json:" and use JSON keys in their path, while rule failures use the C++
 * names, one line per failed field. The "notblank" rule used by NewGroup is registered by the
 * fixture, so tests that bind that struct need ValidateTest.
 */
#include "toolkit/http/validate.hpp"

#include <gtest/gtest.h>

#include "toolkit/http/context.hpp"

namespace tavri::toolkit::http {
namespace {

struct Settings {
  int volume = 0;
  static const Schema<Settings>& Describe() {
    // A function-local static is built once, on the first call, so the returned reference stays
    // valid for the rest of the run.
    static const auto s =
        Schema<Settings>("Settings").Field("Volume", "volume", &Settings::volume, "min=0,max=100");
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
    // The order of the fields sets the order of both the failures and the encoded members. Rules
    // run from left to right: "omitempty" ends the checks for an empty value, so a missing kind is
    // not held against "oneof", and rules after "dive" apply to the elements instead of the list.
    // Settings has no rules here, yet its own schema is still checked.
    static const auto s =
        Schema<NewGroup>("NewGroup")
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
  // Runs once before the first test of the suite, so the rule is in place before a NewGroup is
  // validated.
  static void SetUpTestSuite() {
    RegisterRule("notblank", [](const FieldValue& v) {
      // A text of blanks alone yields npos and fails. An empty name would fail too, but "required"
      // stands first and one failure is reported per field.
      return v.text.find_first_not_of(" \t\r\n") != std::string_view::npos;
    });
  }
};

// Builds one expected failure line. ns is the full path from the outer type, such as
// NewGroup.Settings.Volume, and field is its last part, including an index where there is one.
std::string fail(const std::string& ns, const std::string& field, const std::string& tag) {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}

TEST_F(ValidateTest, BindBodyRules) {
  const std::string uuid = "0a1b2c3d-0000-1111-2222-333344445555";
  // Keys match regardless of case and unknown ones are ignored, as the "NAME" body shows.
  // "123456789" has 9 characters and breaks max=8, while "ümlautäö" passes with 8 characters in 11
  // bytes. With the name missing and volume at -1, both failures come back, joined by a newline.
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
      {R"({"name":"g","devices":[")" + uuid + R"(","nope"]})",
       fail("NewGroup.Devices[1]", "Devices[1]", "uuid")},
      {R"({"name":"g","devices":[")" + uuid + R"("]})", ""},
      {R"({"name":"g","kind":"quad"})", fail("NewGroup.Kind", "Kind", "oneof")},
      {R"({"name":"g","kind":"mono","note":"x"})", fail("NewGroup.Note", "Note", "min")},
      {R"({"name":"g","note":null})", ""},
      {R"({"name":"g","settings":{"volume":101}})",
       fail("NewGroup.Settings.Volume", "Volume", "max")},
      {R"({"settings":{"volume":-1}})", fail("NewGroup.Name", "Name", "required") + "\n" +
                                            fail("NewGroup.Settings.Volume", "Volume", "min")},
      {R"({"name":5})", "json: cannot read integer into NewGroup.name: want text"},
      {R"({"name":"g","settings":{"volume":1.5}})",
       "json: cannot read number into NewGroup.settings.volume: want integer"},
      {R"([1])", "json: cannot read list into NewGroup: want object"},
      {R"({"name":)", "json: invalid JSON body"},
  };
  for (const auto& c : cases) {
    NewGroup g;
    Error err = BindJson(c.body, g);
    // Success is an error with empty text, so one comparison covers both outcomes.
    EXPECT_EQ(err.Text(), c.want) << c.body;
  }
}

// An action body: numbers and flags that must be given, where 0 and false
// are values like any other.
struct Action {
  // A plain int could not tell a given 0 from a missing member; an empty optional can, and a JSON
  // null counts as missing too.
  std::optional<int> volume;
  std::optional<bool> info_sync;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> tags;
  static const Schema<Action>& Describe() {
    // On an optional, "required" asks for presence and the later rules judge the value, so volume
    // 0 passes all three and 101 fails at "max". The strings inside tags are not optional, so
    // there "required" rejects an empty one.
    static const auto s = Schema<Action>("Action")
                              .Field("Volume", "volume", &Action::volume, "required,min=0,max=100")
                              .Field("InfoSync", "info_sync", &Action::info_sync, "required")
                              .Field("Label", "label", &Action::label, "omitempty,min=2")
                              .Field("Tags", "tags", &Action::tags, "omitempty,dive,required");
    return s;
  }
};

TEST_F(ValidateTest, OptionalMembersAskOnlyForPresence) {
  // An empty label is a given value here and fails min=2 with length 0. In NewGroup, kind is a
  // plain string, so "omitempty" skips it when it is empty.
  const struct {
    std::string body;
    std::string want;  // "" for success
  } cases[] = {
      {R"({"volume":0,"info_sync":false})", ""},
      {R"({"volume":100,"info_sync":true})", ""},
      {R"({"volume":101,"info_sync":false})", fail("Action.Volume", "Volume", "max")},
      {R"({"volume":-1,"info_sync":false})", fail("Action.Volume", "Volume", "min")},
      {R"({"info_sync":false})", fail("Action.Volume", "Volume", "required")},
      {R"({"volume":null,"info_sync":null})", fail("Action.Volume", "Volume", "required") + "\n" +
                                                  fail("Action.InfoSync", "InfoSync", "required")},
      // "omitempty" skips an absent member only; a given one meets the rules.
      {R"({"volume":0,"info_sync":false,"label":""})", fail("Action.Label", "Label", "min")},
      {R"({"volume":0,"info_sync":false,"label":"ab"})", ""},
      // Rules after "dive" still judge each element by its value.
      {R"({"volume":0,"info_sync":false,"tags":[]})", ""},
      {R"({"volume":0,"info_sync":false,"tags":["a",""]})",
       fail("Action.Tags[1]", "Tags[1]", "required")},
  };
  for (const auto& c : cases) {
    Action a;
    EXPECT_EQ(BindJson(c.body, a).Text(), c.want) << c.body;
  }
}

struct Blob {
  // A raw JSON member accepts a value of whatever shape, so the depth limit is the sole thing that
  // can refuse these bodies.
  nlohmann::json data;
  static const Schema<Blob>& Describe() {
    static const auto s = Schema<Blob>("Blob").Field("Data", "data", &Blob::data);
    return s;
  }
};

TEST_F(ValidateTest, BodiesNestedTooDeepAreRefusedBeforeParsing) {
  // {"data":[[...]]} with `depth` levels in all.
  const auto nested = [](std::size_t depth) {
    // The outer object counts as one level, hence depth - 1 brackets: a depth of 3 gives
    // {"data":[[]]}.
    return R"({"data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The limit is inclusive: 256 levels, the object and 255 lists, still bind, and one more is
  // refused.
  const struct {
    std::size_t depth;
    std::string want;
  } cases[] = {
      {256, ""},
      {257, "json: body nested deeper than 256 levels"},
      {100000, "json: body nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = nested(c.depth);
    Response resp;
    Context ctx(req, resp);
    Blob b;
    // Goes through Context::BindBody, so the limit is checked on the path a handler uses and not
    // just in BindJson.
    EXPECT_EQ(ctx.BindBody(b).Text(), c.want) << c.depth;
    if (c.want.empty()) {
      // The body has no spaces and dump() writes none, so equal sizes show that no level was lost.
      // At depth 256 both are 8 + 2 * 255 + 1 = 519 bytes.
      EXPECT_EQ(ToJson(b).dump().size(), req.body.size());
    }
  }
}

TEST_F(ValidateTest, ListsValidateEachElement) {
  std::vector<NewGroup> groups;
  // With a list at the top there is no outer type name, so the path starts with the zero-based
  // index of the failing element.
  EXPECT_EQ(BindJson(R"([{"name":"a"},{"name":""}])", groups).Text(),
            fail("[1].Name", "Name", "required"));
  // Validation follows decoding, so the list holds both elements although binding reported an
  // error.
  EXPECT_EQ(groups.size(), 2u);
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that binding succeeded.
  EXPECT_FALSE(BindJson(R"([{"name":"a"}])", groups));
}

TEST_F(ValidateTest, EncodeUsesMemberNamesInOrder) {
  NewGroup g;
  g.name = "g";
  g.devices = {"d"};
  g.settings.volume = 7;
  // Unset members are written as well: the empty kind as "" and the empty optional note as null.
  EXPECT_EQ(ToJson(g).dump(),
            R"({"name":"g","devices":["d"],"kind":"","note":null,"settings":{"volume":7}})");
}

}  // namespace
}  // namespace tavri::toolkit::http
