#include "api/space_handlers.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "toolkit/http/validate.hpp"
#include "toolkit/quote.hpp"

namespace tavri::api::space {
namespace {

namespace sp = business::space;
using toolkit::http::Context;
using toolkit::http::FieldValue;
using toolkit::http::Schema;

struct NewSpace {
  std::string space_name;
  static const Schema<NewSpace>& Describe() {
    static const auto s =
        Schema<NewSpace>("NewSpace")
            .Field("SpaceName", "space_name", &NewSpace::space_name, "required,notblank");
    return s;
  }
};

struct UpdateAutoRecovery {
  bool enabled = false;
  int max_amt = 0;
  std::string repeat, days;
  int date = 0;
  std::string time;
  static const Schema<UpdateAutoRecovery>& Describe() {
    static const auto s = Schema<UpdateAutoRecovery>("UpdateAutoRecovery")
                              .Field("Enabled", "enabled", &UpdateAutoRecovery::enabled)
                              .Field("MaxAmt", "max_amt", &UpdateAutoRecovery::max_amt)
                              .Field("Repeat", "repeat", &UpdateAutoRecovery::repeat)
                              .Field("Days", "days", &UpdateAutoRecovery::days)
                              .Field("Date", "date", &UpdateAutoRecovery::date)
                              .Field("Time", "time", &UpdateAutoRecovery::time);
    return s;
  }
  sp::UpdateAutoRecovery ToCore() const { return {enabled, max_amt, repeat, days, date, time}; }
};

struct UpdateSpace {
  std::optional<std::string> space_name;
  std::optional<UpdateAutoRecovery> recovery_settings;
  static const Schema<UpdateSpace>& Describe() {
    static const auto s =
        Schema<UpdateSpace>("UpdateSpace")
            .Field("SpaceName", "space_name", &UpdateSpace::space_name)
            .Field("RecoverySettings", "recovery_settings", &UpdateSpace::recovery_settings);
    return s;
  }
};

// Not empty after trimming white space; other kinds as "required".
bool notBlank(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kText:
      return !sp::IsBlank(v.text);
    case FieldValue::Kind::kList:
      return v.len > 0;
    case FieldValue::Kind::kSigned:
      return v.i != 0;
    case FieldValue::Kind::kUnsigned:
      return v.u != 0;
    case FieldValue::Kind::kFloat:
      return v.f != 0;
    case FieldValue::Kind::kBool:
      return v.b;
    case FieldValue::Kind::kOther:
      return true;
  }
  return true;
}

}  // namespace

Handlers::Handlers(toolkit::http::RespLogger resp, business::space::Core& core)
    : resp_(std::move(resp)), core_(core) {
  try {
    toolkit::http::RegisterRule("notblank", notBlank);
  } catch (const std::exception& e) {
    resp_.Log()->Error("instantiating `notblank` validator: {}", Quote(e.what()));
  }
}

void Handlers::Get(Context& ctx) const {
  auto found = core_.Find();
  if (!found) return resp_.Err(ctx, 500, found.Err());
  if (found->space_name.empty()) return resp_.Err(ctx, 404, Error::New("space name not found"));
  ctx.JSON(200, sp::ToAPI(*found));
}

void Handlers::Set(Context& ctx) const {
  NewSpace body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  Error err = core_.CreateName(body.space_name);
  if (!err) return ctx.Accepted();
  if (Is(err, sp::ErrNameAlreadySet)) return resp_.Err(ctx, 409, err);
  resp_.Err(ctx, 500, err);
}

void Handlers::Update(Context& ctx) const {
  UpdateSpace body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  sp::UpdateSpace update;
  update.SpaceName = body.space_name;
  if (body.recovery_settings) {
    update.Recovery = body.recovery_settings->ToCore();
    if (Error err = sp::Core::Validate(*update.Recovery)) return resp_.Err(ctx, 400, err);
  }
  auto stored = core_.Update(update);
  if (!stored) return resp_.Err(ctx, 500, stored.Err());
  ctx.JSON(200, sp::ToAPI(*stored));
}

}  // namespace tavri::api::space

namespace tavri::api {

std::vector<framework::API> SpaceRoutes(const toolkit::http::RespLogger& resp,
                                        business::space::Core& core) {
  auto h = std::make_shared<space::Handlers>(resp, core);
  std::vector<framework::API> apis;
  apis.push_back({"GET", "/v1/space", [h](toolkit::http::Context& c) { h->Get(c); }});
  apis.push_back({"POST", "/v1/space", [h](toolkit::http::Context& c) { h->Set(c); }});
  apis.push_back({"PATCH", "/v1/space", [h](toolkit::http::Context& c) { h->Update(c); }});
  return apis;
}

}  // namespace tavri::api
