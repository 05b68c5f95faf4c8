// The group API over the real group core: status codes and envelopes, bad
// input refused before anything changes, partial action failures, and the
// id pattern of the routes.
#include "api/group_handlers.hpp"

#include <gtest/gtest.h>

#include "../business/group/core_fixture.hpp"
#include "toolkit/http/router.hpp"

namespace tavri::api {
namespace {

namespace grp = business::group;
using Json = nlohmann::json;

// The raw text is kept beside the parsed body, since an answer that is not JSON leaves the body
// discarded and only raw can show what came back.
struct Answer {
  int status;
  std::string raw;
  Json body;
};

// Handlers are called directly with hand-made requests, so the path variables are set here and no
// route pattern applies. Only the last test goes through a router.
class GroupHandlersTest : public grp::testing::GroupFixture {
 protected:
  // Has to run before any of the wrappers below, which dereference handlers_ while it is still
  // null otherwise.
  void Make() {
    grp::Core& core = BuildGroups();
    handlers_ = std::make_unique<groups::Handlers>(resp_, core);
  }

  // Runs one handler on a fresh request and response and returns what it wrote. The wrappers below
  // pass it a lambda that names the handler method.
  template <class F>
  Answer call(F handler, const std::string& id = "", const std::string& body = "",
              const std::string& action = "") {
    toolkit::http::Request req;
    req.body = body;
    // A variable is set only when a value is given, so create and list requests carry no groupID
    // at all rather than an empty one.
    if (!id.empty()) req.vars["groupID"] = id;
    if (!action.empty()) req.vars["action"] = action;
    toolkit::http::Response resp;
    toolkit::http::Context ctx(req, resp);
    handler(ctx);
    // An empty body, as with 204, gives a JSON null instead of a parse failure, and text that is
    // not JSON gives a discarded value instead of an exception.
    return {resp.status, resp.body,
            resp.body.empty() ? Json() : Json::parse(resp.body, nullptr, false)};
  }
  Answer create(const std::string& body) {
    return call([&](auto& c) { handlers_->Create(c); }, "", body);
  }
  Answer get(const std::string& id) {
    return call([&](auto& c) { handlers_->QueryByID(c); }, id);
  }
  Answer update(const std::string& id, const std::string& body) {
    return call([&](auto& c) { handlers_->Update(c); }, id, body);
  }
  Answer action(const std::string& id, const std::string& name, const std::string& body) {
    return call([&](auto& c) { handlers_->Action(c); }, id, body, name);
  }
  Answer remove(const std::string& id) {
    return call([&](auto& c) { handlers_->Delete(c); }, id);
  }
  // Use it only on an error envelope: the answer is const, so a missing key is not added as null
  // but breaks the precondition of the lookup.
  static std::string errorOf(const Answer& a) {
    return a.body["err"]["metadata"]["error"].get<std::string>();
  }

  toolkit::http::RespLogger resp_{log("http")};
  std::unique_ptr<groups::Handlers> handlers_;
};

// Takes one group through creation, reading, listing, a change of members and an action, with a
// second group that has no members.
TEST_F(GroupHandlersTest, CreateReadListUpdate) {
  Make();
  const auto a = Dev('1'), b = Dev('2');
  // The raw strings close around the id, so the body sent is {"name": "Floor", "devices":
  // ["<id>"]}.
  const auto created = create(R"({"name": "Floor", "devices": [")" + a.ID + R"("]})");
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::string id = created.body["data"]["id"];

  const auto one = get(id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["type"], "single");
  EXPECT_EQ(one.body["data"]["devices"], Json::array({a.ID}));
  // The create request named no settings, so these are the defaults a new group gets.
  EXPECT_EQ(one.body["data"]["settings"],
            Json::parse(R"({"volume": 50, "volume_limit": 100, "source": "streaming"})"));
  EXPECT_EQ(one.body["data"]["metadata"]["device_count"], 1);

  const auto empty = create(R"({"name": "Empty", "devices": []})");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  // A group without members reports its devices as null, not as an empty array.
  EXPECT_TRUE(get(empty.body["data"]["id"].get<std::string>()).body["data"]["devices"].is_null());

  const auto list = call([&](auto& c) { handlers_->Query(c); });
  ASSERT_EQ(list.status, 200);
  // Both groups count, the one with a member and the empty one.
  EXPECT_EQ(list.body["total"], 2);

  // A single update renames the group, adds one device and removes the other, and the answer
  // already shows the result.
  const auto changed = update(id, R"({"name": "Hall", "devices": {"add": [")" + b.ID +
                                      R"("], "delete": [")" + a.ID + R"("]}})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.body["data"]["name"], "Hall");
  EXPECT_EQ(changed.body["data"]["devices"], Json::array({b.ID}));
  EXPECT_EQ(action(id, "volume", R"({"volume": 20, "info_sync": true})").status, 204);
}

// The cases share one group and run in order without a reset, so the state is checked once at the
// end: a single case that changed something would show there.
TEST_F(GroupHandlersTest, BadInputChangesNothingAndSendsNothing) {
  Make();
  const auto member = Dev('1'), outsider = Dev('2');
  const auto created = create(R"({"name": "Floor", "devices": [")" + member.ID + R"("]})");
  ASSERT_EQ(created.status, 200);
  const std::string id = created.body["data"]["id"];
  const std::string unknown = toolkit::NewUUID();
  // Counted after the group was created, so messages sent by the creation do not blur the
  // comparison at the end.
  const auto sent_member = SentTo(member).size();
  const auto sent_outsider = SentTo(outsider).size();
  // Takes out the events recorded so far, so the check for no events covers the refused requests
  // alone.
  events_.Take();

  enum Op { kCreate, kUpdate, kAction };
  struct Case {
    const char* name;
    Op op;
    std::string body;
    std::string action;  // kAction
    int status;
    // Only the start is compared, because the text after "json: " and after the validation heading
    // is left open.
    std::string error;  // the start of the error text
  } cases[] = {
      {"create, malformed JSON", kCreate, R"({"name": )", "", 400, "json: "},
      {"create, no name", kCreate, R"({"devices": []})", "", 400,
       "Key: 'NewGroup.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {"create, id not a uuid", kCreate, R"({"name": "x", "devices": ["nope"]})", "", 400,
       "bad request: invalid type: [nope] must be uuid"},
      {"create, unknown device", kCreate, R"({"name": "x", "devices": [")" + unknown + R"("]})", "",
       400, "bad request: foreign key violation: device [" + unknown + "] not found"},
      {"update, malformed JSON", kUpdate, "[", "", 400, "json: "},
      {"update, id not a uuid", kUpdate, R"({"devices": {"delete": ["nope"]}})", "", 400,
       "bad request: invalid type: [nope] must be uuid"},
      {"update, unknown device", kUpdate, R"({"devices": {"add": [")" + unknown + R"("]}})", "",
       400, "bad request: foreign key violation: device [" + unknown + "] not found"},
      {"update, existing member", kUpdate,
       R"({"name": "y", "devices": {"add": [")" + member.ID + R"("]}})", "", 400,
       "bad request: unique constraint violation: group_devices_pkey[" + member.ID + "]"},
      {"update, added and deleted", kUpdate,
       R"({"devices": {"add": [")" + outsider.ID + R"("], "delete": [")" + outsider.ID + R"("]}})",
       "", 400, "bad request: device [" + outsider.ID + "] both added and deleted"},
      {"volume out of range", kAction, R"({"volume": 120, "info_sync": true})", "VOLUME", 400,
       "errors present: group action body failed validation: "},
      {"source not offered", kAction, R"({"source": "radio"})", "source", 400,
       "errors present: group action body failed validation: "},
      {"locate", kAction, R"({"enable": true})", "LOCATE", 400,
       "errors present: invalid group action"},
      {"unknown action", kAction, "{}", "dance", 400, "errors present: invalid group action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Updates and actions go to the one valid group, so a refusal is due to the input and not to a
    // missing group.
    Answer a = c.op == kCreate   ? create(c.body)
               : c.op == kUpdate ? update(id, c.body)
                                 : action(id, c.action, c.body);
    ASSERT_EQ(a.status, c.status) << a.raw;
    // The actual text is cut to the expected length: "json: " compares six characters.
    EXPECT_EQ(errorOf(a).substr(0, c.error.size()), c.error) << errorOf(a);
  }

  // Four creates were refused, one of them for an unknown device, and none left a group or a
  // multicast row behind.
  EXPECT_EQ(Count("groups"), 1u);
  EXPECT_EQ(Count("group_multicasts"), 1u);
  // The outsider did not get in, even through the update that named it as both added and deleted.
  EXPECT_EQ(Rows("SELECT device_id::text FROM group_devices"),
            (std::vector<std::vector<std::string>>{{member.ID}}));
  const auto g = get(id);
  // One refused update carried the name "y" next to a device that was already a member. The old
  // name shows that such an update is dropped as a whole.
  EXPECT_EQ(g.body["data"]["name"], "Floor");
  // Still the default, although one of the refused actions asked for 120.
  EXPECT_EQ(g.body["data"]["settings"]["volume"], 50);
  EXPECT_TRUE(GroupEvents().empty());
  EXPECT_EQ(SentTo(member).size(), sent_member);
  EXPECT_EQ(SentTo(outsider).size(), sent_outsider);
}

// The bodies are valid, so the 404 answers come from the missing group. Delete is the exception
// and succeeds.
TEST_F(GroupHandlersTest, MissingGroups) {
  Make();
  const std::string unknown = toolkit::NewUUID();
  EXPECT_EQ(get(unknown).status, 404);
  EXPECT_EQ(update(unknown, R"({"name": "x"})").status, 404);
  const auto act = action(unknown, "VOLUME", R"({"volume": 1, "info_sync": true})");
  EXPECT_EQ(act.status, 404);
  EXPECT_EQ(errorOf(act), "group entry not found");

  // Deleting what is not there succeeds and is still announced.
  const auto gone = remove(unknown);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.raw.empty());
  const auto events = GroupEvents();
  // One event in all, so the failed update and the failed action before it announced nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "GROUP_DELETED");
  EXPECT_EQ(events[0].payload["id"], unknown);
}

TEST_F(GroupHandlersTest, AMemberThatCannotActLeavesTheOthersSet) {
  Make();
  const auto a = Dev('1'), b = Dev('2');
  // A device type that has no action service, which makes this member fail.
  const auto odd = Dev('3', "XYZ");
  const auto created =
      create(R"({"name": "Floor", "devices": [")" + a.ID + R"(", ")" + b.ID + R"("]})");
  ASSERT_EQ(created.status, 200);
  const std::string id = created.body["data"]["id"];
  // The odd device becomes a member by plain SQL and not through the API under test.
  Rows("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)", {odd.ID, id});

  const auto answer = action(id, "VOLUME", R"({"volume": 30, "info_sync": false})");
  ASSERT_EQ(answer.status, 400);
  const std::string err = errorOf(answer);
  EXPECT_EQ(err.rfind("errors present: ", 0), 0u) << err;
  EXPECT_NE(err.find("action service not implemented for device type[XYZ]"), std::string::npos)
      << err;
  // The last message to each working member carries the new values, although the request as a
  // whole was answered with 400.
  for (const auto& d : {a, b}) {
    const auto sent = SentTo(d);
    EXPECT_EQ(sent.back().body, (wire::Json{{"volume", 30}, {"info_sync", false}})) << d.ID;
  }
  // The group's own volume is stored as well, so the failure of one member does not undo the
  // setting.
  EXPECT_EQ(get(id).body["data"]["settings"]["volume"], 30);
}

// Sends requests through a real router, because here the route patterns are under test and not the
// handlers.
TEST_F(GroupHandlersTest, RoutesTakeLowerCaseUUIDsOfTheUsualVariantOnly) {
  Make();
  toolkit::http::Router router("", log("router"));
  // The group routes carry paths from /v1 on, so they are mounted below /api.
  auto& api = router.SubRouter("/api");
  for (auto& r : GroupRoutes(resp_, *groups_)) api.Handle(r.method, r.path, r.handler);

  // The fourth block starts with 8, the usual variant. The refused paths below differ in
  // upper-case letters or in a c at that place.
  const std::string id = "0b9c8e3c-1111-4000-8000-00000000000a";
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/api/v1/groups/" + id, 404},  // reaches the handler: no such group
      {"GET", "/api/v1/groups/0B9C8E3C-1111-4000-8000-00000000000A", 404},
      {"GET", "/api/v1/groups/0b9c8e3c-1111-4000-c000-00000000000a", 404},
      {"PATCH", "/api/v1/groups/0B9C8E3C-1111-4000-8000-00000000000A/actions/volume", 404},
      {"DELETE", "/api/v1/groups/" + id, 204},
      {"GET", "/api/v1/groups", 200},
      {"PUT", "/api/v1/groups", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    toolkit::http::Request req;
    req.method = c.method;
    req.path = c.path;
    toolkit::http::Response resp;
    router.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // A missing group and a path without a route both give 404, so the status cannot tell them
    // apart. The router's plain text, 18 characters long, shows that the handler was not reached.
    if (c.path.find("0B9C") != std::string::npos || c.path.find("-c000-") != std::string::npos) {
      EXPECT_EQ(resp.body.substr(0, 18), "404 page not found");
    }
  }
}

}  // namespace
}  // namespace tavri::api
