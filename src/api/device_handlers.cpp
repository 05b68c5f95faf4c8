/*
 * Turns HTTP requests on devices into calls on the device core and its errors into status codes. A
 * request's body and path id are checked first, the core does the work, and the result is
 * converted to its API form and wrapped in a response. The listing merges two sources, stored
 * devices and discovered ones, as the query asks. A second handler class takes in autolink reports
 * and ends wifi probes. The route builders share each handler object among their lambdas, while
 * the core must outlive them all.
 */
#include "api/device_handlers.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "api/routes.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/http/validate.hpp"
#include "toolkit/quote.hpp"

namespace tavri::api::devices {
namespace {

namespace dev = business::device;
using toolkit::http::Context;
using toolkit::http::Schema;

// Every value of the query parameter `name`, decoded, in order; pairs that do
// not decode are skipped.
std::vector<std::string> queryValues(std::string_view query, std::string_view name) {
  // For the name "state", the query "state=connected&x=1&state=ready" gives "connected" and
  // "ready". A bare "state" without '=' counts as an empty value, so the result is then not empty.
  std::vector<std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // When no '&' is left, amp is npos and substr takes the whole rest; the next line then empties
    // the query, which ends the loop.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    auto key = toolkit::http::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : toolkit::http::QueryUnescape(pair.substr(eq + 1));
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

struct AdoptConf {
  std::string id;
  std::string name;
  std::string password;
  bool standalone = false;
  static const Schema<AdoptConf>& Describe() {
    static const auto s = Schema<AdoptConf>("adoptConf")
                              .Field("ID", "id", &AdoptConf::id, "required,uuid")
                              .Field("Name", "name", &AdoptConf::name)
                              .Field("Password", "password", &AdoptConf::password)
                              .Field("Standalone", "standalone", &AdoptConf::standalone);
    return s;
  }
};

struct UpdateDevice {
  std::string name;
  std::string password;
  static const Schema<UpdateDevice>& Describe() {
    static const auto s = Schema<UpdateDevice>("updateDevice")
                              .Field("Name", "name", &UpdateDevice::name)
                              .Field("Password", "password", &UpdateDevice::password);
    return s;
  }
};

// The fields are strings without rules, the signal strength included, so their contents reach the
// core unchecked.
struct ElementBody {
  std::string ap_mac, rssi, mgmt_ip, mac, element_info, sysid;
  static const Schema<ElementBody>& Describe() {
    static const auto s = Schema<ElementBody>("elementBody")
                              .Field("ApMac", "ap_mac", &ElementBody::ap_mac)
                              .Field("Rssi", "rssi", &ElementBody::rssi)
                              .Field("MgmtIP", "mgmt_ip", &ElementBody::mgmt_ip)
                              .Field("Mac", "mac", &ElementBody::mac)
                              .Field("ElementInfo", "element_info", &ElementBody::element_info)
                              .Field("SysID", "sysid", &ElementBody::sysid);
    return s;
  }
};

struct Elements {
  std::vector<ElementBody> elements;
  static const Schema<Elements>& Describe() {
    static const auto s =
        Schema<Elements>("elements").Field("Elements", "elements", &Elements::elements);
    return s;
  }
};

struct StopProbeBody {
  std::vector<std::string> ids;
  static const Schema<StopProbeBody>& Describe() {
    static const auto s = Schema<StopProbeBody>("StopProbe")
                              .Field("IDs", "ids", &StopProbeBody::ids, "required,dive,uuid");
    return s;
  }
};

// The device id of the path, canonical; answers 400 when it is not a UUID.
std::optional<std::string> pathID(Context& ctx, const toolkit::http::RespLogger& resp) {
  // An empty result means the 400 answer has already been written: callers just return. Otherwise
  // they must pass the returned canonical id to the core, not the raw path text.
  const std::string raw = ctx.Req.Var("deviceID");
  auto id = dev::CanonicalUUID(raw);
  if (!id) resp.Err(ctx, 400, Errorf("invalid device id[{}]", raw));
  return id;
}

void noContent(Context& ctx) {
  ctx.Resp.Write(204, "");
}

// A failure of the network between us and the device (the adoption request).
bool upstreamFailure(const Error& err) {
  // Create uses this to answer 502, so that a device that cannot be reached is told apart from a
  // failure inside this application, which gives 500.
  return Is(err, toolkit::http::ErrTimeout) || Is(err, toolkit::http::ErrNetwork);
}

}  // namespace

void Handlers::discovered(Context& ctx, bool autolink_only) const {
  const auto list = autolink_only ? core_.DiscoveredAutolinkDevices() : core_.DiscoveredDevices();
  dev::Json data = dev::Json::array();
  for (const auto& n : list) data.push_back(dev::ToJson(n.ToAPI()));
  toolkit::http::Collection(ctx, 200, data, list.size());
}

void Handlers::Query(Context& ctx) const {
  // Presence alone decides: even "autolink=false" takes this branch, and the state values are then
  // not looked at.
  if (ctx.Req.QueryParam("autolink")) return discovered(ctx, true);

  const auto states = queryValues(ctx.Req.query, "state");
  std::vector<dev::State> filters;
  // Without a state the listing holds both stored and discovered devices. With "state=connected"
  // the discovered ones are left out, and adding "state=ready" brings them back.
  bool include_discovered = states.empty();
  for (const auto& s : states) {
    if (s == "connected") {
      filters.push_back(dev::kConnected);
    } else if (s == "disconnected") {
      filters.push_back(dev::kDisconnected);
    } else if (s == "restarting") {
      filters.push_back(dev::kRestarting);
    } else if (s == "updating") {
      filters.push_back(dev::kUpdating);
    } else if (s == "preparing") {
      filters.push_back(dev::kGettingReady);
    } else if (s == "other") {
      filters.push_back(dev::kManagedByOther);
    } else if (s == "ready") {
      include_discovered = true;
    } else if (s == "autolink") {
      // Takes over the whole answer wherever it stands in the list; filters gathered before it are
      // dropped.
      return discovered(ctx, true);
    }
  }

  // The filter list is also empty when the only states given were "ready" or unknown words, and
  // then all stored devices are listed.
  auto stored = filters.empty() ? core_.FindAll() : core_.FindAllByState(filters);
  if (!stored) return resp_.Err(ctx, 500, stored.Err());
  dev::Json data = dev::Json::array();
  for (const auto& d : *stored) data.push_back(dev::ToJson(d.ToAPI()));
  if (include_discovered) {
    for (const auto& n : core_.DiscoveredDevices()) data.push_back(dev::ToJson(n.ToAPI()));
  }
  const std::size_t total = data.size();
  toolkit::http::Collection(ctx, 200, data, total);
}

void Handlers::Create(Context& ctx) const {
  AdoptConf conf;
  if (Error err = ctx.BindBody(conf)) return resp_.Err(ctx, 400, err);
  // Binding checks the id's format; this step yields the canonical spelling under which the core
  // is asked.
  auto id = dev::CanonicalUUID(conf.id);
  if (!id) return resp_.Err(ctx, 400, Errorf("invalid device id[{}]", conf.id));
  const dev::AdoptionType type = conf.standalone ? dev::kAdoptionStandalone : dev::kAdoptionNormal;
  Error err = core_.Create(*id, conf.name, conf.password, type);
  if (!err) return ctx.Accepted();
  // The order goes from the caller's mistakes to ours: a refused request is 400, a device missing
  // from the state cache 404, a network failure towards the device 502, and what remains 500.
  if (Is(err, dev::ErrInvalidAdoptReq)) return resp_.Err(ctx, 400, err);
  if (Is(err, business::devicestate::ErrNotCached))
    return resp_.Err(ctx, 404, Errorf("id[{}]: {}", *id, err));
  if (upstreamFailure(err)) return resp_.Err(ctx, 502, Errorf("upstream device err: {}", err));
  resp_.Err(ctx, 500, err);
}

void Handlers::QueryByID(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  // Generic so that one lambda can answer for both lookups below, with or without groups; it needs
  // only a result whose value has ToAPI.
  auto answer = [&](const auto& found) {
    if (found) return toolkit::http::Single(ctx, 200, dev::ToJson(found->ToAPI()));
    if (Is(found.Err(), dev::ErrNotFound))
      return resp_.Err(ctx, 404, Errorf("id[{}]: {}", *id, found.Err()));
    resp_.Err(ctx, 500, found.Err());
  };
  const auto include = ctx.Req.QueryParam("includeGrp");
  // Any value but "false" asks for groups, so "includeGrp=" and "includeGrp=0" do too.
  if (include && *include != "false") return answer(core_.FindByIDWithGroups(*id));
  answer(core_.FindByID(*id));
}

void Handlers::Update(Context& ctx) const {
  UpdateDevice body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  // One of the two fields is enough; the other goes to the core as an empty string. This test
  // comes before the path id is read, so an empty update with a bad id is reported as an empty
  // update.
  if (body.name.empty() && body.password.empty())
    return resp_.Err(ctx, 400, Error::New("no updates in body"));
  auto id = pathID(ctx, resp_);
  if (!id) return;
  auto updated = core_.Update(*id, body.name, body.password);
  if (!updated) {
    if (Is(updated.Err(), dev::ErrNotFound))
      return resp_.Err(ctx, 404, Errorf("id[{}]: {}", *id, updated.Err()));
    return resp_.Err(ctx, 500, updated.Err());
  }
  toolkit::http::Single(ctx, 200, dev::ToJson(updated->ToAPI()));
}

void Handlers::Action(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  // The body is handed over unparsed together with the action name from the path.
  auto action_id = core_.Action(ctx.Req.body, *id, ctx.Req.Var("action"));
  if (!action_id) {
    const Error err = action_id.Err();
    if (Is(err, dev::ErrInvalidActionReq) || Is(err, dev::ErrNoUpdate))
      return resp_.Err(ctx, 400, err);
    if (Is(err, dev::ErrNotFound))
      return resp_.Err(ctx, 404, Errorf("device id[{}]: {}", *id, err));
    // The action is part of the path, so an unknown one is answered as a missing resource, not as
    // a bad request.
    if (Is(err, dev::ErrInvalidAction)) return resp_.Err(ctx, 404, Error::New("not found"));
    return resp_.Err(ctx, 500, err);
  }
  dev::Json data = dev::Json::object();
  data["action_id"] = *action_id;
  toolkit::http::Single(ctx, 202, data);
}

void Handlers::Delete(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  // Deleting what is not there leaves the same result: no such device.
  if (Error err = core_.Delete(*id); err && !Is(err, dev::ErrNotFound))
    return resp_.Err(ctx, 500, err);
  noContent(ctx);
}

void Handlers::FWCheck(Context& ctx) const {
  auto updates = core_.FWCheck();
  if (!updates) return resp_.Err(ctx, 500, updates.Err());
  // The core returns plain JSON here. If it is not an array, size() would not be a count of
  // updates (an object would count its keys), so the total is 0.
  const std::size_t total = updates->is_array() ? updates->size() : 0;
  toolkit::http::Collection(ctx, 200, *updates, total);
}

void AutolinkHandlers::ReceiveAutolink(Context& ctx) const {
  Elements payload;
  if (Error err = ctx.BindBody(payload)) {
    return resp_.Err(ctx, 400, Errorf("error decoding autolink payload: {}", Quote(err.Text())));
  }
  const auto& log = resp_.Log();
  // The level is tested first so that the text is built only when it will be written. The log
  // pointer may be null, here and in the loop below.
  if (log && log->Enabled(toolkit::Level::Trace)) {
    // The element information identifies the device to its controller: it
    // stays out of the log.
    std::string items;
    for (const auto& e : payload.elements) {
      items += fmt::format("{}{{ApMac:{} Rssi:{} MgmtIP:{} Mac:{} SysID:{}}}",
                           items.empty() ? "" : " ", e.ap_mac, e.rssi, e.mgmt_ip, e.mac, e.sysid);
    }
    log->Trace("incoming autolink payload with {} items: {{Elements:[{}]}}",
               payload.elements.size(), items);
  }
  // Elements are handled one by one, and a failing one does not hold back the rest. The sender
  // gets an OK either way; failures show only in the trace log.
  for (const auto& e : payload.elements) {
    Error err =
        core_.ProcessAutolinkElement({e.ap_mac, e.rssi, e.mgmt_ip, e.mac, e.element_info, e.sysid});
    if (err && log) log->Trace("processing element: {}", Quote(err.Text()));
  }
  ctx.Ok();
}

void AutolinkHandlers::StopProbe(Context& ctx) const {
  StopProbeBody body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  // An id that has no canonical form is passed on as it came, so no entry of the list is dropped.
  for (const auto& id : body.ids)
    core_.StopStandaloneWifiProbe(dev::CanonicalUUID(id).value_or(id));
  noContent(ctx);
}

}  // namespace tavri::api::devices

namespace tavri::api {

std::vector<framework::API> DeviceRoutes(const toolkit::http::RespLogger& resp,
                                         business::device::Core& core) {
  auto h = std::make_shared<devices::Handlers>(resp, core);
  // Doubled braces are literal to fmt, so the path becomes "{deviceID:" followed by the id pattern
  // and "}", the router's form for a named variable.
  const std::string by_id = fmt::format("/v1/devices/{{deviceID:{}}}", kIDPattern);
  std::vector<framework::API> apis;
  auto both = [&](const std::string& method, const std::string& path,
                  toolkit::http::ContextHandler fn) {
    // Registers the handler twice, with the row's last flag off and on. The copy must come before
    // the move, since a moved-from handler could no longer be relied on for the other row.
    apis.push_back({method, path, fn, false});
    apis.push_back({method, path, std::move(fn), true});
  };
  both("GET", "/v1/devices", [h](toolkit::http::Context& c) { h->Query(c); });
  both("POST", "/v1/devices", [h](toolkit::http::Context& c) { h->Create(c); });
  apis.push_back({"GET", by_id, [h](toolkit::http::Context& c) { h->QueryByID(c); }});
  apis.push_back({"PATCH", by_id, [h](toolkit::http::Context& c) { h->Update(c); }});
  apis.push_back(
      {"PATCH", by_id + "/actions/{action}", [h](toolkit::http::Context& c) { h->Action(c); }});
  apis.push_back({"DELETE", by_id, [h](toolkit::http::Context& c) { h->Delete(c); }});
  apis.push_back({"GET", "/v1/devices/fwcheck", [h](toolkit::http::Context& c) { h->FWCheck(c); }});
  return apis;
}

std::vector<framework::API> AutolinkRoutes(const toolkit::http::RespLogger& resp,
                                           business::device::Core& core) {
  auto h = std::make_shared<devices::AutolinkHandlers>(resp, core);
  std::vector<framework::API> apis;
  apis.push_back(
      {"POST", "/v1/autolink", [h](toolkit::http::Context& c) { h->ReceiveAutolink(c); }});
  toolkit::http::ContextHandler done = [h](toolkit::http::Context& c) { h->StopProbe(c); };
  // The same pairing as in DeviceRoutes: the first row copies the handler and the second takes it
  // over.
  apis.push_back({"POST", "/v1/autolink/done", done, false});
  apis.push_back({"POST", "/v1/autolink/done", std::move(done), true});
  return apis;
}

}  // namespace tavri::api
