/*
 * Lets a test steer the simulator over HTTP: requests read or change the shared SimState, the IPC
 * server and the status service, and the answers are JSON. The listener hands a request to route,
 * which parses the body first and then passes /status and /ipc paths to their own handlers. The
 * rest is matched from top to bottom, and a path or method that no branch takes ends in the 404 at
 * the bottom. The three services are held by reference and must outlive the server.
 */
#include "control.hpp"

#include <charconv>

#include "http_listener.hpp"

namespace tavri::tools::console_sim {
namespace {

HttpResponse ok(const Json& body) {
  return HttpResponse{200, body.dump()};
}
HttpResponse fail(unsigned status, std::string_view text) {
  return HttpResponse{status, Json{{"error", text}}.dump()};
}

// A path segment as sent, %XX escapes decoded; nullopt for a broken escape.
std::optional<std::string> decodeSegment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // Both digits must exist: "%4" has size 2, so index 2 is already outside and the text is
    // refused, while "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars succeeds on a single valid digit, so "%4g" would pass on the error code alone.
    // Comparing the end pointer demands that both digits were used.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Together with the loop's own increment this steps over the three characters of the escape.
    i += 2;
  }
  return out;
}

// The one segment after `prefix`, decoded; nullopt when the path has another shape.
std::optional<std::string> segmentAfter(const std::string& path, std::string_view prefix) {
  // The second test refuses the bare prefix, so "/users/" does not name a user with an empty id.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  // The slash is looked for before decoding. An id may therefore contain one if it is sent
  // escaped: "a%2Fb" is one segment and becomes "a/b", while "a/b" is refused.
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return decodeSegment(rest);
}

// The request body as JSON; an empty body is an empty object.
std::optional<Json> bodyOf(const HttpRequest& request) {
  // Lets routes look for optional members without first asking whether a body was sent.
  if (request.body.empty()) return Json::object();
  return wire::ParseJson(request.body);
}

}  // namespace

// The listener's handler captures this, so an Impl must stay at one address. ControlServer holds
// it through a unique_ptr for that.
struct ControlServer::Impl {
  Impl(boost::asio::io_context& io, std::string host, SimState& state, IpcServer& ipc,
       StatusService& status)
      : state_(state),
        ipc_(ipc),
        status_(status),
        listener_(io, std::move(host), [this](const HttpRequest& r) { return route(r); }) {}

  HttpResponse route(const HttpRequest& request);
  HttpResponse ipcRoute(const std::string& path, const HttpRequest& request, const Json& body);
  HttpResponse statusRoute(const std::string& path, const HttpRequest& request);

  SimState& state_;
  IpcServer& ipc_;
  StatusService& status_;
  // Declared last, so it is built after the references its handler uses and destroyed before them.
  HttpListener listener_;
};

HttpResponse ControlServer::Impl::route(const HttpRequest& request) {
  const std::string path = PathOf(request.target);
  const std::string& method = request.method;
  const auto body = bodyOf(request);
  // Happens before any path is looked at, so a broken body gives 400 even for a GET or an unknown
  // route.
  if (!body) return fail(400, "the body is not JSON");

  // These are prefix tests, so a path such as "/statusx" is also sent to the sub-handler and gets
  // its 404 there. statusRoute gets the request without the parsed body, because a push forwards
  // the original text.
  if (path.starts_with("/status")) return statusRoute(path, request);
  if (path.starts_with("/ipc")) return ipcRoute(path, request, *body);

  if (path == "/info") {
    if (method == "GET") return ok(state_.Info());
    if (method == "PUT") return ok(state_.PatchInfo(*body));
  }
  // The firmware block alone (token, releaseChannel): what the service's
  // firmware manager follows. PUT merges the members given.
  if (path == "/firmware") {
    if (method == "GET") return ok(state_.Info()["firmware"]);
    if (method == "PUT") {
      if (!body->is_object()) return fail(400, "the firmware block is a JSON object");
      // All members are checked before PatchInfo is called, so one bad member leaves the whole
      // block unchanged.
      for (const auto& [key, value] : body->items()) {
        if (key != "token" && key != "releaseChannel")
          return fail(400, "unknown firmware member " + key);
        if (!value.is_string()) return fail(400, "firmware member " + key + " is a text");
      }
      return ok(state_.PatchInfo(Json{{"firmware", *body}})["firmware"]);
    }
  }
  if (path == "/users" && method == "GET") return ok(state_.Users());
  if (auto id = segmentAfter(path, "/users/")) {
    if (method == "PUT") {
      if (!body->is_object()) return fail(400, "a user is a JSON object");
      state_.SetUser(*id, *body);
      return ok(*body);
    }
    if (method == "DELETE") {
      return state_.RemoveUser(*id) ? ok(Json::object()) : fail(404, "no such user");
    }
  }
  if (path == "/tokens" && method == "GET") return ok(state_.Tokens());
  if (auto application = segmentAfter(path, "/devices/"); application && method == "GET") {
    return ok(state_.Devices(*application));
  }
  if (path == "/requests") {
    if (method == "GET") return ok(state_.Requests());
    if (method == "DELETE") {
      state_.ClearRecords();
      return ok(Json::object());
    }
  }
  if (path == "/http-requests" && method == "GET") return ok(state_.HttpRequests());
  if (path == "/messages" && method == "GET") return ok(state_.Messages());

  // These paths differ only in the endpoint they select. A PUT stores the reply and answers with
  // what is then stored, or with 400 and the text of the error from SetReply.
  static const std::pair<std::string_view, Endpoint> kReplies[] = {
      {"/cloud-dm", Endpoint::kCloudDM},
      {"/console-list", Endpoint::kConsoleList},
      {"/message-box", Endpoint::kMessageBox},
  };
  for (const auto& [route, endpoint] : kReplies) {
    if (path != route) continue;
    if (method == "GET") return ok(state_.Reply(endpoint));
    if (method == "PUT") {
      if (Error err = state_.SetReply(endpoint, *body)) return fail(400, err.Text());
      return ok(state_.Reply(endpoint));
    }
  }
  if (path == "/cloud-status") {
    if (method == "PUT") return ok(state_.PatchCloudStatus(*body));
    // Reading uses the same call as patching, with an empty object as the patch.
    if (method == "GET") return ok(state_.PatchCloudStatus(Json::object()));
  }

  if (path == "/event" && method == "POST") {
    const auto name = body->find("name");
    if (name == body->end() || !name->is_string()) return fail(400, "name must be a text");
    wire::binme::Content content;
    if (auto payload = body->find("body"); payload != body->end()) {
      // A JSON string becomes text content without its quotes; other values are sent as JSON. So
      // "hi" goes out as the two characters hi, and {"a": 1} as an object.
      if (payload->is_string()) {
        content = payload->get<std::string>();
      } else {
        content = *payload;
      }
    }
    return ok(Json{{"clients", ipc_.SendEvent(name->get<std::string>(), std::move(content))}});
  }
  return fail(404, "no such control route");
}

HttpResponse ControlServer::Impl::ipcRoute(const std::string& path, const HttpRequest& request,
                                           const Json& body) {
  auto modeJson = [](const IpcMode& m) {
    return Json{{"pings", m.pings}, {"delayMs", m.delay_ms}, {"silent", m.silent}};
  };
  if (path == "/ipc" && request.method == "GET") {
    return ok(Json{{"port", ipc_.Port()},
                   {"listening", ipc_.Listening()},
                   {"clients", ipc_.Clients()},
                   {"mode", modeJson(ipc_.Mode())}});
  }
  // Only GET /ipc is a read; all later routes act on the server and need POST. A wrong method gets
  // 404, the same as an unknown path.
  if (request.method != "POST") return fail(404, "no such control route");

  if (path == "/ipc/mode") {
    // Starts from the current mode so that omitted members keep their values: {"delayMs": 50}
    // changes only the delay.
    IpcMode mode = ipc_.Mode();
    try {
      if (body.contains("pings")) mode.pings = body.at("pings").get<bool>();
      if (body.contains("silent")) mode.silent = body.at("silent").get<bool>();
      if (body.contains("delayMs")) mode.delay_ms = body.at("delayMs").get<std::uint32_t>();
    } catch (const std::exception&) {
      return fail(400, "expected {\"pings\": bool, \"silent\": bool, \"delayMs\": N}");
    }
    // Reached only when all given members had the right type. A failed conversion returns from the
    // catch, and the running mode stays as it was.
    ipc_.SetMode(mode);
    return ok(modeJson(mode));
  }
  if (path == "/ipc/drop") {
    const auto ms = body.value("ms", Json(1000));
    if (!ms.is_number_unsigned()) return fail(400, "ms must be a number of milliseconds");
    ipc_.Drop(std::chrono::milliseconds(ms.get<std::uint64_t>()));
    return ok(Json{{"port", ipc_.Port()}, {"ms", ms}});
  }
  if (path == "/ipc/malformed") return ok(Json{{"clients", ipc_.SendMalformed()}});
  if (path == "/ipc/oversized") {
    const auto bytes = body.value("bytes", Json(2 * 1024 * 1024));
    // The type is tested first because get on a non-number would throw. The limit is inclusive:
    // 268435456 bytes is accepted.
    if (!bytes.is_number_unsigned() || bytes.get<std::uint64_t>() > 256u * 1024 * 1024) {
      return fail(400, "bytes must be a size up to 256 MiB");
    }
    return ok(Json{{"clients", ipc_.SendOversized(bytes.get<std::size_t>())}});
  }
  return fail(404, "no such control route");
}

HttpResponse ControlServer::Impl::statusRoute(const std::string& path, const HttpRequest& request) {
  if (path == "/status" && request.method == "GET") {
    auto current = status_.Current();
    // The status is null in the answer both when none is held and when the held text does not
    // parse, so a GET still succeeds.
    Json status = current ? wire::ParseJson(*current).value_or(Json()) : Json();
    return ok(Json{{"status", status}, {"streams", status_.Streams()}});
  }
  if (path == "/status" && request.method == "POST") {
    // Push takes the text itself, with an empty body sent as "{}". Valid JSON can still be refused
    // here, and then the error text goes back with 400.
    auto streams = status_.Push(request.body.empty() ? "{}" : request.body);
    if (!streams) return fail(400, streams.Err().Text());
    return ok(Json{{"streams", *streams}});
  }
  if (path == "/status/end" && request.method == "POST") {
    // Parsed a second time because route does not pass its result on. Broken JSON was already
    // answered there, so the fallback is not what handles it.
    const auto body = bodyOf(request).value_or(Json::object());
    const auto code = body.value("code", Json(0));
    if (!code.is_number_unsigned() || code.get<unsigned>() > 16) {
      return fail(400, "code must be a gRPC status code (0 to 16)");
    }
    return ok(Json{{"ended", status_.EndStreams(code.get<int>(), body.value("message", ""))}});
  }
  return fail(404, "no such control route");
}

ControlServer::ControlServer(boost::asio::io_context& io, std::string host, SimState& state,
                             IpcServer& ipc, StatusService& status)
    : impl_(std::make_unique<Impl>(io, std::move(host), state, ipc, status)) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
ControlServer::~ControlServer() = default;

Error ControlServer::Listen(std::uint16_t port) {
  return impl_->listener_.Listen(port);
}

std::uint16_t ControlServer::Port() const {
  return impl_->listener_.Port();
}

}  // namespace tavri::tools::console_sim
