/*
 * Builds the JSON envelopes that answers are wrapped in. Errors are nested: ErrorEnvelope puts its
 * text in a metadata object, ErrorRecord wraps that, and SingleEnvelope places the record under
 * err beside null data. NewSingleResponse takes the payload's chosen view through an optional post
 * step into the same envelope.
 */
#include "toolkit/http/envelope.hpp"

#include "toolkit/json.hpp"

namespace tavri::toolkit::http {

Json ErrorRecord(std::string_view msg, Json metadata) {
  Json e = Json::object();
  e["msg"] = msg;
  e["data"] = Json::array();
  e["metadata"] = std::move(metadata);
  return e;
}

Json SingleEnvelope(Json data, Json err) {
  Json env = Json::object();
  env["err"] = std::move(err);
  env["type"] = "single";
  env["data"] = std::move(data);
  return env;
}

Json CollectionEnvelope(Json data, std::uint32_t total, std::uint32_t offset, std::uint32_t limit) {
  Json env = Json::object();
  env["err"] = nullptr;
  env["type"] = "collection";
  env["data"] = std::move(data);
  env["offset"] = offset;
  env["limit"] = limit;
  env["total"] = total;
  return env;
}

Json ErrorEnvelope(std::string_view msg, const std::string& error_text) {
  Json meta = Json::object();
  meta["error"] = error_text;
  return SingleEnvelope(nullptr, ErrorRecord(msg, std::move(meta)));
}

Result<std::string> Dump(const Json& value) {
  // Turns the exception into an Error so that callers such as Context::JSON can still answer.
  try {
    return json::Dump(value);
  } catch (const std::exception& e) {
    return Errorf("json: {}", e.what());
  }
}

Result<SingleResponse> NewSingleResponse(const DataTransfer& payload, std::string_view view,
                                         const std::function<Result<Json>(Json)>& post) {
  // Refusing other views first lets the next line treat anything but "brief" as "detail".
  if (view != "brief" && view != "detail") return Errorf("dataType {} not supported", view);
  Result<Json> value = view == "brief" ? payload.ToBrief() : payload.ToDetail();
  if (!value) return value.Err();
  Json data = std::move(value).Value();
  if (post) {
    // data is moved into post and must not be read until the result is assigned back; a failure
    // ends the call.
    auto processed = post(std::move(data));
    if (!processed) return processed.Err();
    data = std::move(processed).Value();
  }
  return SingleResponse{SingleEnvelope(std::move(data))};
}

}  // namespace tavri::toolkit::http
