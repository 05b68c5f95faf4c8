// The space API over the real space core: statuses, envelopes and exact
// texts, and that refused requests write, announce and hand over nothing.
#include "api/space_handlers.hpp"

#include <gtest/gtest.h>

#include "../business/space/fixture.hpp"

namespace tavri::api {
namespace {

using Json = nlohmann::ordered_json;

struct Answer {
  int status;
  std::string raw;
  Json body;
};

class SpaceHandlersTest : public business::space::testing::SpaceFixture {
 protected:
  void SetUp() override {
    // The base fixture may skip the test. A skip there returns from the base method alone, so the
    // check on the next line must come before core_ is dereferenced.
    SpaceFixture::SetUp();
    if (IsSkipped()) return;
    handlers_ = std::make_unique<space::Handlers>(resp_, *core_);
  }

  // Runs a handler directly on a hand-built request, with no router in between, so method, path
  // and access rules play no part here. The handler has to finish before it returns, since the
  // response is read right after.
  template <class F>
  Answer call(F handler, std::string body = "") {
    toolkit::http::Request req;
    req.body = std::move(body);
    toolkit::http::Response resp;
    toolkit::http::Context ctx(req, resp);
    handler(ctx);
    // Parsing is told not to throw: a body that is not JSON becomes a discarded value, and an
    // empty one becomes null. The raw text is kept beside it for checks that depend on member
    // order.
    Json parsed = resp.body.empty() ? Json() : Json::parse(resp.body, nullptr, false);
    return {resp.status, resp.body, parsed};
  }
  Answer get() {
    return call([&](auto& c) { handlers_->Get(c); });
  }
  Answer post(const std::string& body) {
    return call([&](auto& c) { handlers_->Set(c); }, body);
  }
  Answer patch(const std::string& body) {
    return call([&](auto& c) { handlers_->Update(c); }, body);
  }
  // Call it for error envelopes alone: indexing a const JSON value requires the key to exist, so a
  // success answer must not get here.
  static std::string errorOf(const Answer& a) {
    return a.body["err"]["metadata"]["error"].get<std::string>();
  }

  // The logger has no sinks, so the handlers' messages go nowhere. Declared before handlers_, it
  // is destroyed after them.
  toolkit::http::RespLogger resp_{std::make_shared<toolkit::Logger>(
      "http", toolkit::Level::Warn, std::vector<std::shared_ptr<toolkit::Sink>>{})};
  std::unique_ptr<space::Handlers> handlers_;
};

TEST_F(SpaceHandlersTest, NameIsSetOnceThroughPost) {
  Answer before = get();
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(errorOf(before), "space name not found");

  struct Case {
    std::string body;
    std::string error;  // empty: any decoding error
  } bad[] = {
      {"{", ""},
      {R"({"space_name":7})", ""},
      {"{}",
       "Key: 'NewSpace.SpaceName' Error:Field validation for 'SpaceName' failed on the "
       "'required' tag"},
      {R"({"space_name":" \t "})",
       "Key: 'NewSpace.SpaceName' Error:Field validation for "
       "'SpaceName' failed on the 'notblank' tag"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    Answer a = post(c.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(a), c.error);
    }
  }
  // Still 404 after the four refused bodies, so none of them stored a name, not even the blank one
  // that decoded properly.
  EXPECT_EQ(get().status, 404);
  EXPECT_TRUE(events_.Take().empty());

  // The upper-case key is deliberate: member names are matched without regard to case.
  Answer set = post(R"({"SPACE_NAME":"Lobby"})");
  EXPECT_EQ(set.status, 202);
  EXPECT_EQ(set.raw, R"({"err":null,"type":"single","data":"Accepted"})");
  EXPECT_EQ(events_.Take().size(), 1u);

  Answer again = post(R"({"space_name":"Hall"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["err"]["msg"], "Conflict");
  EXPECT_EQ(errorOf(again), "space name already set as Lobby");
  // Take() also empties the recorder. The event of the accepted POST was consumed above, so an
  // entry here could come from the refused one alone.
  EXPECT_TRUE(events_.Take().empty());

  Answer after = get();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.raw, R"({"space_name":"Lobby","recovery_settings":{"enabled":false}})");
}

TEST_F(SpaceHandlersTest, PatchStoresTheScheduleAndHandsItOver) {
  // No POST comes first: PATCH can set the name and the schedule on a space that has neither.
  Answer a = patch(
      R"({"space_name":"Hall","recovery_settings":{"enabled":true,"max_amt":5,"repeat":"weekly",)"
      R"("days":"mon,sun","time":"01:15"}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The cron text is derived from time and days: 01:15 gives minute 15 and hour 1, and mon,sun
  // gives 1,0 in the order sent, not sorted.
  const std::string stored =
      R"({"space_name":"Hall","recovery_settings":{"enabled":true,"max_amt":5,"repeat":"weekly",)"
      R"("days":"mon,sun","time":"01:15","cron_expression":"15 1 * * 1,0"}})";
  EXPECT_EQ(a.raw, stored);
  EXPECT_EQ(get().raw, stored);
  EXPECT_EQ(auto_bak_->Current().AutoCronExp, "15 1 * * 1,0");
  EXPECT_EQ(events_.Take().size(), 1u);

  // 9:05 is read as 09:05.
  Answer early =
      patch(R"({"recovery_settings":{"enabled":true,"max_amt":5,"repeat":"daily","time":"9:05"}})");
  ASSERT_EQ(early.status, 200) << early.raw;
  EXPECT_EQ(early.body["recovery_settings"]["cron_expression"], "5 9 * * *");
  // The second patch carries no space_name, and an absent member leaves the stored name alone.
  EXPECT_EQ(early.body["space_name"], "Hall");
  // Two accepted patches, two handovers.
  EXPECT_EQ(auto_bak_->Current().Change, 2u);
}

TEST_F(SpaceHandlersTest, RefusedPatches) {
  ASSERT_EQ(post(R"({"space_name":"Lobby"})").status, 202);
  // Drops the event of the setup POST, so that the check after the loop sees the patches alone.
  events_.Take();
  // Supplies a valid start, enabled with max_amt 5, and closes both braces, so a refusal is due to
  // the members passed in.
  auto recovery = [](const std::string& members) {
    return R"({"recovery_settings":{"enabled":true,"max_amt":5,)" + members + "}}";
  };
  // The status is part of the case because refusals differ: bad bodies and schedules give 400,
  // while a blank name gives 500 here, unlike the 400 of POST. An empty name is refused and not
  // taken as absent.
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: any decoding error
  } cases[] = {
      {"{", 400, ""},
      {R"({"recovery_settings":[]})", 400, ""},
      {R"({"recovery_settings":{"max_amt":"5"}})", 400, ""},
      {R"({"recovery_settings":{"enabled":true,"max_amt":0,"repeat":"daily","time":"01:00"}})", 400,
       "`max_amt` must be: 0 > max_amt <= 100"},
      {recovery(R"("repeat":"daily","date":3,"time":"01:00")"), 400,
       "`date` cannot bet set for frequency `daily`"},
      {recovery(R"("repeat":"daily","time":"09:5")"), 400,
       "`time` format: parsing time \"09:5\": want hours 0 to 23 in one or two digits, a colon "
       "and minutes 00 to 59 in two digits"},
      {recovery(R"("repeat":"weekly","days":"mon,someday","time":"01:00")"), 400,
       "`days` must choose from [mon tue wed thu fri sat sun]"},
      {recovery(R"("repeat":"hourly","time":"01:00")"), 400,
       "`repeat` must be one of [daily weekly monthly]"},
      {R"({"space_name":""})", 500, "name cannot be blank"},
      {R"({"space_name":"   "})", 500, "name cannot be blank"},
  };
  // Read after the setup POST and compared once after the loop, so a write by one of the ten cases
  // would show.
  const std::string version = rowVersion();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = patch(c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(a), c.error);
    }
  }
  EXPECT_EQ(rowVersion(), version);
  EXPECT_TRUE(events_.Take().empty());
  // Zero also shows that setting a name through POST hands over no schedule.
  EXPECT_EQ(auto_bak_->Current().Change, 0u);
  EXPECT_EQ(get().body["space_name"], "Lobby");
}

TEST_F(SpaceHandlersTest, RoutesAndDatabaseFailures) {
  const auto routes = SpaceRoutes(resp_, *core_);
  ASSERT_EQ(routes.size(), 3u);
  const char* methods[] = {"GET", "POST", "PATCH"};
  // The size assertion above keeps methods[i] in range. The comparison by index also fixes the
  // order of the routes.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].method, methods[i]);
    EXPECT_EQ(routes[i].path, "/v1/space");
    EXPECT_FALSE(routes[i].is_public);
  }

  // Makes the queries on the table fail while the connection stays up. GET must then answer 500
  // and not the 404 of a name that is not set, and the valid POST and PATCH bodies get past
  // decoding to reach the database.
  exec("ALTER TABLE settings RENAME TO settings_gone");
  EXPECT_EQ(get().status, 500);
  EXPECT_EQ(post(R"({"space_name":"Lobby"})").status, 500);
  EXPECT_EQ(patch(R"({"space_name":"Lobby"})").status, 500);
  EXPECT_TRUE(events_.Take().empty());
}

}  // namespace
}  // namespace tavri::api
