/*
 * Translates HTTP requests on groups into calls of the group core, and the core's results into
 * JSON answers or error statuses. GroupRoutes makes one handler object and shares it among the
 * routes. Handlers for a single group first pass the path through pathID, which has already
 * written the 400 when it returns nothing, so the caller just returns. Core errors are told apart
 * with Is, and the order of the tests decides the status.
 */
#include "api/group_handlers.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "api/routes.hpp"
#include "business/device/core.hpp"

namespace tavri::api::groups {
namespace {

namespace grp = business::group;
using toolkit::http::Context;

// The group id of the path, canonical; answers 400 when it is not a UUID.
std::optional<std::string> pathID(Context& ctx, const toolkit::http::RespLogger& resp) {
  const std::string raw = ctx.Req.Var("groupID");
  // The core is handed this canonical form, while the error quotes the text as it came in the
  // path.
  auto id = business::device::CanonicalUUID(raw);
  if (!id) resp.Err(ctx, 400, Errorf("invalid group id[{}]", raw));
  return id;
}

}  // namespace

void Handlers::Create(Context& ctx) const {
  grp::NewGroup body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  auto id = core_.Create(body);
  if (!id) {
    if (Is(id.Err(), grp::ErrRequestErr)) return resp_.Err(ctx, 400, id.Err());
    return resp_.Err(ctx, 500, id.Err());
  }
  grp::Json data = grp::Json::object();
  data["id"] = *id;
  toolkit::http::Single(ctx, 200, data);
}

void Handlers::Query(Context& ctx) const {
  auto all = core_.Query();
  if (!all) return resp_.Err(ctx, 500, all.Err());
  grp::Json data = grp::Json::array();
  for (const auto& g : *all) data.push_back(grp::ToJson(g));
  toolkit::http::Collection(ctx, 200, data, all->size());
}

void Handlers::QueryByID(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  auto g = core_.QueryByID(*id);
  if (!g) {
    if (Is(g.Err(), grp::ErrNotFound)) return resp_.Err(ctx, 404, g.Err());
    return resp_.Err(ctx, 500, g.Err());
  }
  toolkit::http::Single(ctx, 200, grp::ToJson(*g));
}

void Handlers::Update(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  grp::UpdateGroup body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  // The core's Update takes the stored group along with the changes, so the group is read first.
  // Not-found is tested again after the update, because the group can disappear between the two
  // calls.
  auto current = core_.QueryByID(*id);
  if (!current) {
    if (Is(current.Err(), grp::ErrNotFound)) return resp_.Err(ctx, 404, current.Err());
    return resp_.Err(ctx, 500, current.Err());
  }
  auto updated = core_.Update(*current, body);
  if (!updated) {
    const Error err = updated.Err();
    if (Is(err, grp::ErrNotFound)) return resp_.Err(ctx, 404, err);
    if (Is(err, grp::ErrRequestErr)) return resp_.Err(ctx, 400, err);
    return resp_.Err(ctx, 500, err);
  }
  toolkit::http::Single(ctx, 200, grp::ToJson(*updated));
}

void Handlers::Action(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  // The body goes to the core unparsed, together with the action name from the path. An error
  // other than not-found is answered with 400 here, not with 500 as in the other handlers.
  if (Error err = core_.Action(ctx.Req.body, *id, ctx.Req.Var("action"))) {
    if (Is(err, grp::ErrNotFound)) return resp_.Err(ctx, 404, err);
    return resp_.Err(ctx, 400, Errorf("errors present: {}", err));
  }
  ctx.Resp.Write(204, "");
}

void Handlers::Delete(Context& ctx) const {
  auto id = pathID(ctx, resp_);
  if (!id) return;
  if (Error err = core_.Delete(*id)) return resp_.Err(ctx, 500, err);
  ctx.Resp.Write(204, "");
}

}  // namespace tavri::api::groups

namespace tavri::api {

std::vector<framework::API> GroupRoutes(const toolkit::http::RespLogger& resp,
                                        business::group::Core& core) {
  // Each route's lambda holds a copy of this pointer, so the handlers live as long as the routes
  // do. The core is held by reference and must outlive them.
  auto h = std::make_shared<groups::Handlers>(resp, core);
  // Doubled braces are literal braces for fmt: with a pattern P the result is
  // /v1/groups/{groupID:P}, the variable that pathID reads.
  const std::string by_id = fmt::format("/v1/groups/{{groupID:{}}}", kIDPattern);
  std::vector<framework::API> apis;
  apis.push_back({"POST", "/v1/groups", [h](toolkit::http::Context& c) { h->Create(c); }});
  apis.push_back({"GET", "/v1/groups", [h](toolkit::http::Context& c) { h->Query(c); }});
  apis.push_back({"GET", by_id, [h](toolkit::http::Context& c) { h->QueryByID(c); }});
  apis.push_back({"PATCH", by_id, [h](toolkit::http::Context& c) { h->Update(c); }});
  apis.push_back(
      {"PATCH", by_id + "/actions/{action}", [h](toolkit::http::Context& c) { h->Action(c); }});
  apis.push_back({"DELETE", by_id, [h](toolkit::http::Context& c) { h->Delete(c); }});
  return apis;
}

}  // namespace tavri::api
