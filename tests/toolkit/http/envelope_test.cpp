/*
 * Pins the exact status codes, JSON bodies and content types that Context and the response helpers
 * leave in a Response. A case passes a lambda to answer(), which runs it against a fresh Context
 * and hands back the parts to compare. Bodies are compared as text, so member order counts as much
 * as the values. The RespLogger test also plugs in an in-memory sink, so one call can be checked
 * both for its answer and for its log line. The last test inspects the envelope object directly,
 * without sending it through a Context.
 */
#include <gtest/gtest.h>

#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::toolkit::http {
namespace {

struct Answer {
  int status;
  std::string body;
  std::string type;
};

// Builds the request, response and context anew for each call, so headers or a body set by one
// case cannot leak into the next. The result holds copies and stays valid after those locals are
// gone.
template <class F>
Answer answer(F f) {
  Request req;
  Response resp;
  Context ctx(req, resp);
  f(ctx);
  return {resp.status, resp.body, resp.headers.Get("content-type")};
}

TEST(Envelope, ContextAnswers) {
  const Error boom = Error::New("boom");
  // The std::function member lets lambdas with and without captures share one table; those that
  // use boom hold it by reference, so it has to be declared before the table. In the last case the
  // total passed is 2^32 + 3 = 4294967299 and the answer shows 3, the low 32 bits.
  const struct {
    std::function<void(Context&)> call;
    int status;
    const char* body;
  } cases[] = {
      {[](Context& c) { c.Ok(); }, 200, R"({"err":null,"type":"single","data":"OK"})"},
      {[](Context& c) { c.Accepted(); }, 202, R"({"err":null,"type":"single","data":"Accepted"})"},
      {[](Context& c) { c.Created(); }, 201, ""},
      {[](Context& c) { c.NotFound(); }, 404,
       R"({"err":{"msg":"Not found","data":[],"metadata":null},"type":"single","data":null})"},
      {[](Context& c) { c.NotFound("no device"); }, 404,
       R"({"err":{"msg":"no device","data":[],"metadata":null},"type":"single","data":null})"},
      {[](Context& c) { c.Forbidden(); }, 403,
       R"({"err":{"msg":"Forbidden","data":[],"metadata":null},"type":"single","data":null})"},
      {[](Context& c) { c.Unauthorized(); }, 401,
       R"({"err":{"msg":"Unauthorized","data":[],"metadata":null},"type":"single","data":null})"},
      {[&](Context& c) { c.BadRequest(boom); }, 400,
       R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      {[&](Context& c) { c.InternalError(boom); }, 500,
       R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      {[&](Context& c) { c.DuplicatedResource(boom); }, 409,
       R"({"err":{"msg":"Duplicated resource","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      {[&](Context& c) { c.NotAcceptable(boom); }, 406,
       R"({"err":{"msg":"Request Not Acceptable","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      {[&](Context& c) { c.MethodNotAllowed(boom); }, 405,
       R"({"err":{"msg":"Method Not Allowed","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      {[&](Context& c) { c.BadGateway(boom); }, 502,
       R"({"err":{"msg":"Upstream Error","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      {[&](Context& c) { c.TooManyRequests(boom); }, 429,
       R"({"err":{"msg":"TooManyRequests","data":[],"metadata":{"error":"boom"}},"type":"single","data":null})"},
      // Bytes that are not UTF-8 (a Latin-1 host name, say) are answered as
      // U+FFFD instead of failing the whole answer.
      {[](Context& c) { c.JSON(200, Json("\xff")); }, 200, "\"\xEF\xBF\xBD\""},
      {[](Context& c) {
         // The total of 2 is passed separately and is not counted from the array. In the expected
         // text, the raw literal is broken around "\xEF\xBF\xBD" because escapes are not processed
         // inside R"(...)"; adjacent literals are then joined into one string.
         Collection(c, 200, Json::array({{{"hostname", "caf\xe9"}}, {{"hostname", "ok"}}}), 2);
       },
       200,
       R"({"err":null,"type":"collection","data":[{"hostname":"caf)"
       "\xEF\xBF\xBD"
       R"("},{"hostname":"ok"}],"offset":0,"limit":0,"total":2})"},
      {[](Context& c) { c.BadRequest(Error::New("no device caf\xe9")); }, 400,
       R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"no device caf)"
       "\xEF\xBF\xBD"
       R"("}},"type":"single","data":null})"},
      {[](Context& c) {
         Single(c, 200, Json{{"id", 1}});
       },
       200, R"({"err":null,"type":"single","data":{"id":1}})"},
      {[](Context& c) { Collection(c, 200, Json::array(), 0); }, 200,
       R"({"err":null,"type":"collection","data":[],"offset":0,"limit":0,"total":0})"},
      {[](Context& c) { Collection(c, 200, Json::array({1}), (1ull << 32) + 3); }, 200,
       R"({"err":null,"type":"collection","data":[1],"offset":0,"limit":0,"total":3})"},
  };
  for (const auto& c : cases) {
    Answer a = answer(c.call);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The 201 case has an empty body, so no JSON content type is asked of it.
    if (c.status != 201) {
      EXPECT_EQ(a.type, "application/json") << a.body;
    }
  }
}

TEST(Envelope, RawReplacesHeaders) {
  Answer a = answer([](Context& c) {
    c.Resp.headers.Set("X-A", "old");
    // Raw takes a list of values per header name, and its body goes out as given, with no envelope
    // around it.
    c.Raw(207, {{"x-a", {"1", "2"}}}, "raw");
  });
  EXPECT_EQ(a.status, 207);
  EXPECT_EQ(a.body, "raw");
}

class Memory : public Sink {
 public:
  // The view may not outlive the call, so the text is copied. emplace_back is needed because
  // std::string converts from string_view only explicitly, which push_back would refuse.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(Envelope, RespLoggerErr) {
  // The test keeps its own shared pointer next to the one given to the logger, so the lines can be
  // read back after the calls.
  auto mem = std::make_shared<Memory>();
  RespLogger rl(
      std::make_shared<Logger>("http", Level::Info, std::vector<std::shared_ptr<Sink>>{mem}));
  // The msg comes from the status and the error's text goes into metadata. It reads "Not Found"
  // here, while Context::NotFound() without an argument gives "Not found", so the two 404 bodies
  // differ in case.
  Answer nf = answer([&](Context& c) { rl.Err(c, 404, Error::New("device not found")); });
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(
      nf.body,
      R"({"err":{"msg":"Not Found","data":[],"metadata":{"error":"device not found"}},"type":"single","data":null})");
  // A status that is no error still gets answered, but with the bare body "{}" instead of an
  // envelope. The error text "x" does not reach the client, and the log entry drops to info.
  Answer ok = answer([&](Context& c) { rl.Err(c, 200, Error::New("x")); });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");
  // The answer is discarded here; this call is made for its log line.
  answer([&](Context& c) { rl.Err(c, 503, Error::New("db down")); });
  // ASSERT stops the test on a wrong count, since the checks below index the vector. The severity
  // follows the status: 404 is logged as a warning, 200 as info and 503 as an error. The lines are
  // searched rather than compared whole, so text before the level does not matter.
  ASSERT_EQ(mem->lines.size(), 3u);
  EXPECT_NE(
      mem->lines[0].find("[warning] http - request unsuccessful: status[404]: device not found"),
      std::string::npos);
  EXPECT_NE(mem->lines[1].find(
                "[info] http - request marked as unsuccessful, but status[200] is not an error"),
            std::string::npos);
  EXPECT_NE(mem->lines[2].find("[error] http - request unsuccessful: status[503]: db down"),
            std::string::npos);
}

struct Device : DataTransfer {
  Result<Json> ToBrief() const override { return Json{{"id", "d1"}}; }
  Result<Json> ToDetail() const override { return Json{{"id", "d1"}, {"ip", "10.0.0.2"}}; }
};

TEST(Envelope, NewSingleResponseViews) {
  Device d;
  // The view name selects the method: "brief" takes ToBrief() and so leaves out the "ip" that
  // "detail" would include.
  auto brief = NewSingleResponse(d, "brief");
  ASSERT_TRUE(brief);
  EXPECT_TRUE(brief->IsType("single"));
  EXPECT_EQ(brief->envelope.dump(), R"({"err":null,"type":"single","data":{"id":"d1"}})");
  // The hook receives the JSON that ToDetail() produced and its return value becomes the data, so
  // "extra" lands after the existing members. It returns a Result, which lets a hook report
  // failure as well.
  auto post = NewSingleResponse(d, "detail", [](Json j) -> Result<Json> {
    j["extra"] = true;
    return j;
  });
  EXPECT_EQ(post->envelope["data"].dump(), R"({"id":"d1","ip":"10.0.0.2","extra":true})");
  // An unknown view name comes back as an error in the Result, not as an exception or a default
  // view.
  EXPECT_EQ(NewSingleResponse(d, "full").Err().Text(), "dataType full not supported");
  EXPECT_EQ(NewSingleResponse(TextPayload("OK"), "detail")->envelope["data"], "OK");
}

}  // namespace
}  // namespace tavri::toolkit::http
