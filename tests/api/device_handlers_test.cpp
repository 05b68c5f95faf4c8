// The device and automatic-linking API over the real device core: status
// codes, envelopes and the query rules, called the way the router calls them.
#include "api/device_handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "../business/device/core_fixture.hpp"
#include "api/routes.hpp"
#include "business/group/group.hpp"
#include "toolkit/json.hpp"

namespace tavri::api {
namespace {

namespace dev = business::device;
using Json = nlohmann::ordered_json;

// The raw text serves exact comparisons and failure output; the parsed body serves single fields.
struct Answer {
  int status;
  std::string raw;
  Json body;
};

// Calls the handlers directly with a hand-made request and context, without a router. Path
// variables therefore have to be filled in by call(), and the route tables are checked separately
// in the last test.
class DeviceHandlersTest : public dev::testing::CoreFixture {
 protected:
  // Every test calls this first, because both handler pointers are null until then. It is not done
  // in SetUp so that a test can choose its own core setup, such as one without adoption.
  void Make(dev::testing::CoreSetup setup = {}) {
    dev::Core& core = Build(setup);
    devices_ = std::make_unique<devices::Handlers>(resp_, core);
    autolink_ = std::make_unique<devices::AutolinkHandlers>(resp_, core);
  }

  template <class F>
  Answer call(F handler, std::string query = "", std::string body = "", std::string id = "",
              std::string action = "") {
    toolkit::http::Request req;
    req.query = std::move(query);
    req.body = std::move(body);
    // An empty ID or action leaves the variable out of the request instead of setting it to an
    // empty string.
    if (!id.empty()) req.vars["deviceID"] = id;
    if (!action.empty()) req.vars["action"] = action;
    toolkit::http::Response resp;
    toolkit::http::Context ctx(req, resp);
    handler(ctx);
    // An empty body, as in a 204 answer, becomes null. Text that is not JSON becomes a discarded
    // value instead of throwing.
    Json parsed = resp.body.empty() ? Json() : Json::parse(resp.body, nullptr, false);
    return {resp.status, resp.body, parsed};
  }
  Answer query(const std::string& q) {
    return call([&](auto& c) { devices_->Query(c); }, q);
  }
  Answer create(const std::string& body) {
    return call([&](auto& c) { devices_->Create(c); }, "", body);
  }
  Answer update(const std::string& id, const std::string& body) {
    return call([&](auto& c) { devices_->Update(c); }, "", body, id);
  }
  Answer action(const std::string& id, const std::string& name, const std::string& body) {
    return call([&](auto& c) { devices_->Action(c); }, "", body, id, name);
  }
  // For answers that carry an error envelope only: the answer is const, so operator[] cannot add a
  // missing key and must not be used on one.
  static std::string errorOf(const Answer& a) {
    return a.body["err"]["metadata"]["error"].get<std::string>();
  }

  toolkit::http::RespLogger resp_{log("http")};
  std::unique_ptr<devices::Handlers> devices_;
  std::unique_ptr<devices::AutolinkHandlers> autolink_;
};

// Shows how the query selects from two sources, stored devices and discovered ones, with the
// stored ones answered first.
TEST_F(DeviceHandlersTest, QueryMapsStatesToStoredAndDiscoveredDevices) {
  Make();
  const auto connected = Store("Connected", dev::kConnected);
  const auto offline = Store("Offline", dev::kDisconnected);
  // The flag is the difference between the two discovered devices: Linked was found through
  // autolink, Wired was not.
  const auto wired = Discover("Wired", false);
  const auto linked = Discover("Linked", true);

  // Asking for autolink, as a key or as a state, overrides the other states and leaves just
  // Linked. "ready" adds both discovered devices and does not narrow the stored ones. An unknown
  // state such as "foo" filters nothing among the stored devices but brings in no discovered ones.
  struct Case {
    std::string query;
    std::set<std::string> stored;      // answered first
    std::set<std::string> discovered;  // then these
  } cases[] = {
      {"autolink", {}, {linked.ID}},
      {"state=connected&autolink=", {}, {linked.ID}},
      {"state=connected&state=autolink&state=ready", {}, {linked.ID}},
      {"state=connected&state=ready", {connected.ID}, {wired.ID, linked.ID}},
      {"state=foo", {connected.ID, offline.ID}, {}},
      {"state=ready", {connected.ID, offline.ID}, {wired.ID, linked.ID}},
      {"", {connected.ID, offline.ID}, {wired.ID, linked.ID}},
      {"state=disconnected&state=preparing", {offline.ID}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = query(c.query);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["type"], "collection");
    const auto& data = a.body["data"];
    // Has to be fatal, because the loop below splits the list by the expected number of stored
    // devices.
    ASSERT_EQ(data.size(), c.stored.size() + c.discovered.size()) << a.raw;
    EXPECT_EQ(a.body["total"], data.size());
    // The first stored.size() entries must be the stored devices and the rest the discovered ones.
    // Sets are used because the order within each part is left open.
    std::set<std::string> first, rest;
    for (std::size_t i = 0; i < data.size(); ++i) {
      (i < c.stored.size() ? first : rest).insert(data[i]["id"].get<std::string>());
    }
    EXPECT_EQ(first, c.stored);
    EXPECT_EQ(rest, c.discovered);
  }
}

// The refusals come from different stages: field validation, the cache of discovered devices, and
// the rules for a device that was found.
TEST_F(DeviceHandlersTest, AdoptionRequestsThatCannotStart) {
  Make();
  const auto stored = Store("Stored", dev::kConnected);
  const auto wired = Discover("Wired", false);
  const std::string unknown = toolkit::NewUUID();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not cached", R"({"id":")" + unknown + R"("})", 404,
       "id[" + unknown + "]: dev not found in cache"},
      {"already stored", R"({"id":")" + stored.ID + R"("})", 400,
       "invalid adopt request: device already exists"},
      {"standalone without autolink", R"({"id":")" + wired.ID + R"(","standalone":true})", 400,
       "invalid adopt request: standalone flow not supported for non-autolink devices"},
      {"no id", R"({"name":"x"})", 400,
       "Key: 'adoptConf.ID' Error:Field validation for 'ID' failed on the 'required' tag"},
      {"not a uuid", R"({"id":"kitchen"})", 400,
       "Key: 'adoptConf.ID' Error:Field validation for 'ID' failed on the 'uuid' tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(errorOf(a), c.error);
  }
  // Wired is the one candidate that was really discovered, so it is the one a faulty refusal could
  // have stored.
  EXPECT_EQ(repo_->FindByID(wired.ID).Err().Is(dev::ErrNotFound), true) << "nothing was stored";
}

TEST_F(DeviceHandlersTest, AdoptionRequestsWithoutAdoptionAreBadRequests) {
  // With adoption on, a random ID gives 404, as the test above shows. The 400 here proves that the
  // disabled state is checked before the lookup.
  Make({.adoption = false});
  Answer a = create(R"({"id":")" + toolkit::NewUUID() + R"("})");
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(errorOf(a), "invalid adopt request: adoption is disabled");
  // Listing still works without adoption and simply finds nothing.
  Answer q = query("");
  EXPECT_EQ(q.status, 200);
  EXPECT_TRUE(q.body["data"].empty());
}

TEST_F(DeviceHandlersTest, Updates) {
  Make();
  const auto online = Store("Kitchen", dev::kConnected);
  const auto offline = Store("Hall", dev::kDisconnected);
  // Drops the events left over from storing the devices, so the later check sees only what the
  // updates caused.
  events_.Take();

  Answer empty = update(online.ID, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(errorOf(empty), "no updates in body");

  // The stored name (and password) change nothing.
  Answer same = update(online.ID, R"({"name":"Kitchen","password":"secret"})");
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body["data"]["name"], "Kitchen");
  EXPECT_EQ(same.body["data"]["updated_at"],
            dev::FormatTime(repo_->FindByID(online.ID)->UpdatedAt));
  EXPECT_TRUE(events_.Take().empty()) << "nothing was written";

  Answer renamed = update(online.ID, R"({"name":"Pantry"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["data"]["name"], "Pantry");
  EXPECT_EQ(repo_->FindByID(online.ID)->Name, "Pantry");

  // A device that is not connected cannot take a password.
  Answer refused = update(offline.ID, R"({"password":"n3w"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(errorOf(refused),
            "invalid state transition: state[DISCONNECTED]->cannot execute generic action svc");
  EXPECT_EQ(repo_->ClearPassword(*repo_->FindByID(offline.ID)), "secret");

  const std::string unknown = toolkit::NewUUID();
  Answer missing = update(unknown, R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "id[" + unknown + "]: device entry not found");
}

// Runs accepted and refused actions through one table. The first case also shows that action names
// are taken in lower case and that volume 0 is a real value, not a missing one.
TEST_F(DeviceHandlersTest, Actions) {
  Make();
  const auto d = Store("Kitchen", dev::kConnected);
  const std::string unknown = toolkit::NewUUID();
  struct Case {
    const char* name;
    std::string id, action, body;
    int status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"lower case", d.ID, "volume", R"({"volume":0,"info_sync":false})", 202, ""},
      {"unknown action", d.ID, "jump", "{}", 404, "not found"},
      {"out of range", d.ID, "VOLUME", R"({"volume":150,"info_sync":true})", 400,
       "action body failed validation: Key: 'VolumeBody.Volume' Error:Field validation for "
       "'Volume' failed on the 'max' tag"},
      {"no firmware checker", d.ID, "upgrade", "", 400, "no fw upgrade available"},
      {"unknown device", unknown, "reboot", "", 404,
       "device id[" + unknown + "]: device entry not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = action(c.id, c.action, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    // An accepted action answers 202 with an ID to follow it by; 36 is the length of a UUID in
    // text form. It does not say that the action has finished.
    if (c.error.empty()) {
      EXPECT_EQ(a.body["type"], "single");
      EXPECT_EQ(a.body["data"]["action_id"].get<std::string>().size(), 36u) << a.raw;
    } else {
      EXPECT_EQ(errorOf(a), c.error);
    }
  }
}

TEST_F(DeviceHandlersTest, ReadAndDelete) {
  Make();
  const auto d = Store("Kitchen", dev::kConnected);
  const std::string gid = toolkit::NewUUID();
  // The group is written straight to the database: first the group row with its member in the
  // metadata, then the link row that ties the device to the group's ID.
  business::group::Metadata md{gid,
                               "G",
                               "239.10.0.2",
                               business::group::kMulticastPort,
                               1,
                               {{d.Platform, d.Mac, d.Name, d.IP}}};
  db_.fresh().Query("INSERT INTO groups (id, name, metadata) VALUES ($1, 'G', $2::jsonb)",
                    {gid, toolkit::json::Dump(business::group::ToJson(md))});
  db_.fresh().Query("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)", {d.ID, gid});

  auto read = [&](const std::string& id, const std::string& q) {
    return call([&](auto& c) { devices_->QueryByID(c); }, q, "", id);
  };
  // Groups are included only on request. The bare key "includeGrp" counts as true, while
  // "includeGrp=false" behaves as if the key were absent.
  EXPECT_FALSE(read(d.ID, "").body["data"].contains("groups"));
  EXPECT_FALSE(read(d.ID, "includeGrp=false").body["data"].contains("groups"));
  EXPECT_EQ(read(d.ID, "includeGrp").body["data"]["groups"], Json::array({gid}));
  const std::string unknown = toolkit::NewUUID();
  EXPECT_EQ(read(unknown, "").status, 404);

  auto remove = [&](const std::string& id) {
    return call([&](auto& c) { devices_->Delete(c); }, "", "", id);
  };
  // Deleting an unknown device gives the same empty 204 as deleting a stored one, so a repeated
  // delete is no error. The read afterwards shows that the stored device is really gone.
  Answer gone = remove(unknown);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.raw, "");
  EXPECT_EQ(remove(d.ID).status, 204);
  EXPECT_EQ(read(d.ID, "").status, 404);

  Answer fw = call([&](auto& c) { devices_->FWCheck(c); });
  // Compared as text so that the empty list stays [] and the paging fields stay present.
  EXPECT_EQ(fw.raw, R"({"err":null,"type":"collection","data":[],"offset":0,"limit":0,"total":0})");
}

TEST_F(DeviceHandlersTest, AutolinkReportsAndProbeStops) {
  Make();
  auto receive = [&](const std::string& body) {
    return call([&](auto& c) { autolink_->ReceiveAutolink(c); }, "", body);
  };
  // "elements" must be a list, so an object fails while decoding and the whole report is refused.
  Answer bad = receive(R"({"elements":{}})");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests whether the text starts with the prefix; the rest is the decoder's
  // own wording.
  EXPECT_EQ(errorOf(bad).rfind("error decoding autolink payload: \"", 0), 0u) << errorOf(bad);

  const std::string mac = dev::testing::RunMac();
  // The element information is JSON text inside a JSON string. It stays a string here, and dump()
  // escapes it when the report is built. The ctrlId value is a marker to search for in the log.
  const std::string info =
      R"({"fwVer":"4.3.10","macid":")" + mac + R"(","ctrlId":"sealed-controller-detail"})";
  // The first element is usable and the second is not JSON inside. The bad one is logged and
  // skipped, and the report as a whole still answers 200.
  Json body = {
      {"elements",
       Json::array(
           {Json{{"ap_mac", "ap"}, {"mac", "sta"}, {"element_info", info}, {"sysid", "aa04"}},
            Json{{"element_info", "Hello"}, {"sysid", "aa04"}}})}};
  Answer ok = receive(body.dump());
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["data"], "OK");
  auto linked = core_->DiscoveredAutolinkDevices();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].Mac, mac);
  EXPECT_NE(Log().find("incoming autolink payload with 2 items"), std::string::npos);
  EXPECT_NE(Log().find("processing element: \"unprocessable element info body[Hello]\""),
            std::string::npos);
  EXPECT_EQ(Log().find("sealed-controller-detail"), std::string::npos)
      << "element information is never logged";

  auto stop = [&](const std::string& b) {
    return call([&](auto& c) { autolink_->StopProbe(c); }, "", b);
  };
  EXPECT_EQ(stop(R"({"ids":["nope"]})").status, 400);
  EXPECT_EQ(stop(R"({})").status, 400);
  // The ID is valid but has no running autolink. That is logged and answered with 204, while a
  // malformed or missing ID list gives 400.
  Answer stopped = stop(R"({"ids":[")" + linked[0].ID + R"("]})");
  EXPECT_EQ(stopped.status, 204);
  EXPECT_NE(Log().find("no autolink found for device[" + linked[0].ID + "]"), std::string::npos);
}

// A route open to the public appears twice in the table, once plain and once marked public,
// directly after each other. The mark is added to the text so that the comparison covers both the
// order and the flag.
TEST_F(DeviceHandlersTest, RoutesInTableOrderWithThePublicPrefixRepeats) {
  Make();
  std::vector<std::string> got;
  for (const auto& api : DeviceRoutes(resp_, *core_)) {
    got.push_back(api.method + " " + api.path + (api.is_public ? " public" : ""));
  }
  for (const auto& api : AutolinkRoutes(resp_, *core_)) {
    got.push_back(api.method + " " + api.path + (api.is_public ? " public" : ""));
  }
  const std::string id = std::string("/v1/devices/{deviceID:") + kIDPattern + "}";
  EXPECT_EQ(
      got, (std::vector<std::string>{"GET /v1/devices", "GET /v1/devices public",
                                     "POST /v1/devices", "POST /v1/devices public", "GET " + id,
                                     "PATCH " + id, "PATCH " + id + "/actions/{action}",
                                     "DELETE " + id, "GET /v1/devices/fwcheck", "POST /v1/autolink",
                                     "POST /v1/autolink/done", "POST /v1/autolink/done public"}));
}

}  // namespace
}  // namespace tavri::api
