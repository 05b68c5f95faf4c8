/*
 * Answers HTTP requests that inspect and steer the simulated devices, with JSON in both
 * directions. The server calls route, which parses the body, serves the device list and the
 * journal itself, and passes paths below "/devices/" to deviceRoute once find has matched the MAC.
 * Most answers are sent before the handler returns; an "/events" request hands its responder to
 * the journal, which may answer later. Errors share one shape, an object with an "error" text.
 */
#include "control.hpp"

#include <cctype>
#include <charconv>

namespace tavri::tools::device_sim {
namespace {

// The longest a caller may wait on the journal in one call.
constexpr std::uint64_t kMaxWaitMs = 120000;

HttpResponse ok(const Json& body) {
  return HttpResponse{200, body.dump()};
}
HttpResponse fail(unsigned status, std::string_view text) {
  return HttpResponse{status, Json{{"error", text}}.dump()};
}

// Empty text counts as 0, which is how an absent query parameter gets its default. The whole text
// must be digits: "12x" stops the parse early, "-5" does not start it, and a value beyond 64 bits
// sets ec; all three give nullopt.
std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty()) return std::uint64_t{0};
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string NormalizeMac(const std::string& text) {
  // Separators are skipped wherever they stand, so "00:1a:2B-3c4D5e" gives "001A2B3C4D5E"; only
  // the count of 12 digits is checked, not the grouping.
  std::string out;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out.size() == 12 ? out : std::string();
}

// The handler captures this, so the object must stay alive while the server can still hand over
// requests. journal is held by reference and must outlive it too.
ControlServer::ControlServer(boost::asio::io_context& io,
                             std::vector<std::shared_ptr<AudioDevice>> devices, Journal& journal)
    : devices_(std::move(devices)),
      journal_(journal),
      server_(io, [this](HttpRequest request, Respond respond) {
        route(request, std::move(respond));
      }) {}

std::shared_ptr<AudioDevice> ControlServer::find(const std::string& mac) const {
  // The comparison is exact, so Mac() has to return the normalized form for a device to be found.
  // An invalid MAC becomes empty text and ends in nullptr unless a device's Mac() is empty.
  const std::string want = NormalizeMac(mac);
  for (const auto& d : devices_) {
    if (d->Mac() == want) return d;
  }
  return nullptr;
}

void ControlServer::route(const HttpRequest& request, Respond respond) {
  const std::string path = PathOf(request.target);
  // A missing body is treated as an empty object, so routes can look up optional members without a
  // special case. A body that fails to parse is refused for each method, GET included.
  std::optional<Json> body = Json::object();
  if (!request.body.empty()) body = wire::ParseJson(request.body);
  if (!body) return respond(fail(400, "the body is not JSON"));

  if (path == "/devices" && request.method == "GET") {
    Json list = Json::array();
    for (const auto& d : devices_) list.push_back(d->View());
    return respond(ok(list));
  }
  if (path == "/events" && request.method == "GET") {
    JournalFilter filter;
    filter.mac = QueryValue(request.target, "mac");
    if (!filter.mac.empty()) filter.mac = NormalizeMac(filter.mac);
    filter.what = QueryValue(request.target, "what");
    filter.name = QueryValue(request.target, "name");
    const auto after = number(QueryValue(request.target, "after"));
    const auto wait = number(QueryValue(request.target, "waitMs"));
    if (!after || !wait || *wait > kMaxWaitMs) {
      return respond(fail(400, "after and waitMs are numbers (waitMs up to 120000)"));
    }
    filter.after = *after;
    // The callback holds its own copy of respond, so the answer can go out after route has
    // returned.
    journal_.Wait(filter, std::chrono::milliseconds(*wait),
                  [respond](Json found) { respond(ok(found)); });
    return;
  }
  constexpr std::string_view kDevices = "/devices/";
  if (path.starts_with(kDevices)) {
    // For "/devices/001A2B3C4D5E/mqtt/drop" the MAC is the text before the slash and "/mqtt/drop"
    // goes on to deviceRoute. Without a slash the whole rest is the MAC and deviceRoute gets empty
    // text.
    const std::string rest = path.substr(kDevices.size());
    const auto slash = rest.find('/');
    auto device = find(rest.substr(0, slash));
    if (!device) return respond(fail(404, "no such device"));
    return deviceRoute(*device, slash == std::string::npos ? "" : rest.substr(slash), request,
                       *body, respond);
  }
  respond(fail(404, "no such control route"));
}

void ControlServer::deviceRoute(AudioDevice& device, const std::string& rest,
                                const HttpRequest& request, const Json& body, Respond& respond) {
  const std::string& method = request.method;
  if (rest.empty() && method == "GET") return respond(ok(device.View()));
  // A method not handled in this block falls through and ends in a 404 below.
  if (rest == "/script") {
    if (method == "GET") return respond(ok(device.View()["script"]));
    if (method == "PUT") {
      auto script = device.SetScript(body);
      if (!script) return respond(fail(400, script.Err().Text()));
      return respond(ok(*script));
    }
    if (method == "DELETE") return respond(ok(device.ResetScript()));
  }
  if (rest == "/cover" && (method == "GET" || method == "PUT")) {
    std::string path = QueryValue(request.target, "path");
    if (path.empty()) path = kDefaultCoverPath;
    // PUT takes its path from the body, so the query's path matters for GET alone. A failed PUT
    // means bad input (400), a failed GET a missing picture (404).
    auto cover = method == "PUT" ? device.Covers().Put(body) : device.Covers().Describe(path);
    if (!cover) return respond(fail(method == "PUT" ? 400 : 404, cover.Err().Text()));
    return respond(ok(*cover));
  }
  if (method != "POST") return respond(fail(404, "no such control route"));
  if (rest == "/report") {
    const Json* name = wire::FindMember(body, "name");
    if (!name || !name->is_string() || name->get<std::string>().empty()) {
      return respond(fail(400, "name must be a text"));
    }
    wire::binme::Content content;
    if (const Json* payload = wire::FindMember(body, "body")) {
      // A JSON string is passed on as plain text without its quotes; another JSON value stays
      // JSON. Without "body" the content keeps its default.
      if (payload->is_string()) {
        content = payload->get<std::string>();
      } else {
        content = *payload;
      }
    }
    if (Error err = device.Report(name->get<std::string>(), std::move(content))) {
      return respond(fail(409, err.Text()));
    }
    return respond(ok(Json{{"sent", name->get<std::string>()}}));
  }
  if (rest == "/mqtt/drop") {
    std::optional<std::chrono::milliseconds> again;
    // Absent or null leaves again empty, which DropMqtt can tell apart from a wait of 0 ms.
    // Negative and fractional numbers fail the unsigned test.
    if (const Json* ms = wire::FindMember(body, "reconnectMs"); ms && !ms->is_null()) {
      if (!ms->is_number_unsigned() || ms->get<std::uint64_t>() > 600000) {
        return respond(fail(400, "reconnectMs: milliseconds up to 600000"));
      }
      again = std::chrono::milliseconds(ms->get<std::uint64_t>());
    }
    if (Error err = device.DropMqtt(again)) return respond(fail(409, err.Text()));
    return respond(ok(Json{{"dropped", true}}));
  }
  if (rest == "/mqtt/connect") {
    if (Error err = device.ConnectMqtt()) return respond(fail(409, err.Text()));
    return respond(ok(Json{{"connecting", true}}));
  }
  respond(fail(404, "no such control route"));
}

}  // namespace tavri::tools::device_sim
