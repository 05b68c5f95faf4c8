/*
 * Feeds requests built in memory to a Router and checks which route answers. Handlers and
 * middleware report through captured locals, a counter and a trace string, so the tests see which
 * code ran and in what order, not just the final answer. Routes are added to the root or to a
 * sub-router, but requests go in at the root, which passes them down by prefix. The last test
 * reads the log lines written while routers are being created.
 */
#include "toolkit/http/router.hpp"

#include <gtest/gtest.h>

#include "support/capture.hpp"

namespace tavri::toolkit::http {
namespace {

struct Answer {
  int status;
  std::string body;
};

// Takes the router as const: serving does not alter its routes, so one router can answer a whole
// table of cases.
Answer serve(const Router& r, const std::string& method, const std::string& path) {
  Request req;
  req.method = method;
  req.path = path;
  Response resp;
  r.Serve(req, resp);
  return {resp.status, resp.body};
}

TEST(Router, MatchesMethodsVariablesAndPreflight) {
  Router root;
  // Held by reference so that routes added through api become part of what root serves.
  Router& api = root.SubRouter("/api");
  int reached = 0;
  api.GET("/v1/space", [&](Context& c) {
    ++reached;
    c.Raw(200, {}, "get");
  });
  api.PATCH("/v1/space", [&](Context& c) {
    ++reached;
    c.Raw(200, {}, "patch");
  });
  api.GET("/v1/devices/{deviceID}",
          [](Context& c) { c.Raw(200, {}, "dev " + c.Req.Var("deviceID")); });
  // The pattern contains braces of its own, such as {8}, so the variable does not end at the first
  // closing brace. It also has a group in parentheses, which must not shift the value of n. For
  // the path below, 0a1b2c3d fills the 8 digits, -0000-1111-2222 the three repeats and
  // 333344445555 the final 12, leaving 42 for n.
  api.GET("/v1/groups/{groupID:[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}}/x/{n:[0-9]+}",
          [](Context& c) { c.Raw(200, {}, c.Req.Var("groupID") + "|" + c.Req.Var("n")); });

  // A known path with an unregistered method gives 405, while an unknown path gives 404 even for
  // OPTIONS. A variable without a pattern stops at a slash, so /devices/abc/more does not match.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/space", 200, "get"},
      {"PATCH", "/api/v1/space", 200, "patch"},
      {"DELETE", "/api/v1/space", 405, ""},
      {"OPTIONS", "/api/v1/space", 200, ""},
      {"OPTIONS", "/api/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/api/v1/devices/abc", 200, "dev abc"},
      {"GET", "/api/v1/devices/abc/more", 404, "404 page not found\n"},
      {"GET", "/api/v1/groups/0a1b2c3d-0000-1111-2222-333344445555/x/42", 200,
       "0a1b2c3d-0000-1111-2222-333344445555|42"},
      {"GET", "/api/v1/groups/not-a-uuid/x/42", 404, "404 page not found\n"},
      {"GET", "/v1/space", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = serve(root, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  // The two hits are the GET and the PATCH; DELETE and OPTIONS on the same path leave the counter
  // alone.
  EXPECT_EQ(reached, 2) << "pre-flight never reaches the handler";
}

TEST(Router, MiddlewareOrderAndSubRouterFallThrough) {
  Router root;
  std::string trace;
  // Makes a middleware that records its name before calling next, so the trace reads from the
  // outside in. name and next are captured by value because the returned lambdas outlive the calls
  // that made them; trace is a reference to the test's local.
  auto mark = [&](std::string name) {
    return [&trace, name](Handler next) {
      return [&trace, name, next](Request& q, Response& p) {
        trace += name + ">";
        next(q, p);
      };
    };
  };
  root.Use(mark("outer1"));
  root.Use(mark("outer2"));
  Router& a = root.SubRouter("/a");
  a.Use(mark("inner"));
  a.GET("/x", [&](Context& c) {
    trace += "h";
    c.Ok();
  });
  // A later route of the parent is still tried when the sub-router has no match.
  root.GET("/a/y", [&](Context& c) {
    trace += "y";
    c.Ok();
  });
  root.PathPrefix("/static/", [](Request& q, Response& p) { p.Write(200, "file " + q.path); });

  EXPECT_EQ(serve(root, "GET", "/a/x").status, 200);
  EXPECT_EQ(trace, "outer1>outer2>inner>h");
  trace.clear();
  // "inner" is absent from the trace: middleware of a sub-router that finds no match is not run.
  EXPECT_EQ(serve(root, "GET", "/a/y").status, 200);
  EXPECT_EQ(trace, "outer1>outer2>y");
  trace.clear();
  // POST is accepted, so the prefix route is not tied to GET, and its handler sees the full path
  // with the prefix still on it.
  EXPECT_EQ(serve(root, "POST", "/static/a.png").body, "file /static/a.png");
  // Served without clearing the trace first: had the root middleware run for an unmatched path,
  // its two names would appear twice below.
  serve(root, "GET", "/missing");
  EXPECT_EQ(trace, "outer1>outer2>") << "the prefix route ran inside the root middleware only";
}

TEST(Router, LogsItsEmptyOriginWhitelist) {
  auto sink = std::make_shared<testing::MemorySink>();
  // The logger has to be at Debug, because the sub-router lines are written at that level.
  Router root("", testing::MemoryLogger("", sink, Level::Debug));
  root.SubRouter("/api").SubRouter("/v1");
  const std::string text = sink->Text();
  const std::string want[] = {
      "[info] - origin whitelist:\n",
      "[debug] - creating sub-router /api\n",
      "[debug] - sub-router /api, origin whitelist inherit from parent: \n",
      "[debug] - creating sub-router /v1\n",
      "[debug] - sub-router /v1, origin whitelist inherit from parent: \n",
  };
  // Each search starts where the previous line was found, so the lines must appear in this order,
  // though others may stand between them.
  std::size_t at = 0;
  for (const auto& line : want) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in:\n" << text;
  }
  // Looks for a second hit one character past the first, which the loop above has already proved
  // to exist. The colon right after "whitelist" keeps the "inherit from parent" lines from
  // counting.
  EXPECT_EQ(text.find("origin whitelist:\n", text.find("origin whitelist:\n") + 1),
            std::string::npos)
      << "only the root router logs its whitelist";
  // Giving a router its own Debug logger must leave the level and topic of the shared standard
  // logger unchanged.
  EXPECT_EQ(StandardLogger()->GetLevel(), Level::Info);
  EXPECT_EQ(StandardLogger()->Topic(), "");
}

}  // namespace
}  // namespace tavri::toolkit::http
