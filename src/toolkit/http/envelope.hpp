#pragma once
// The JSON envelope of every REST answer: {"err", "type", "data"} and, for
// collections, "offset", "limit", "total".
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"

namespace tavri::toolkit::http {

using Json = nlohmann::ordered_json;

// {"msg": msg, "data": [], "metadata": metadata}
Json ErrorRecord(std::string_view msg, Json metadata = nullptr);
// {"err": err, "type": "single", "data": data}
Json SingleEnvelope(Json data, Json err = nullptr);
// {"err": null, "type": "collection", "data": data, "offset": 0, "limit": 0, "total": total}
Json CollectionEnvelope(Json data, std::uint32_t total, std::uint32_t offset = 0,
                        std::uint32_t limit = 0);
// The error envelope with metadata {"error": text}.
Json ErrorEnvelope(std::string_view msg, const std::string& error_text);

// Compact JSON; strings that are not UTF-8 are written with U+FFFD. Fails
// only when the text cannot be built at all (out of memory).
Result<std::string> Dump(const Json& value);

// A payload offering a brief and a detail view.
class DataTransfer {
 public:
  virtual ~DataTransfer() = default;
  virtual Result<Json> ToBrief() const = 0;
  virtual Result<Json> ToDetail() const = 0;
};

// The fixed payloads "OK" and "Accepted".
class TextPayload : public DataTransfer {
 public:
  explicit TextPayload(std::string text) : text_(std::move(text)) {}
  Result<Json> ToBrief() const override { return Json(text_); }
  Result<Json> ToDetail() const override { return Json(text_); }

 private:
  std::string text_;
};

struct SingleResponse {
  Json envelope;
  bool IsType(std::string_view type) const { return envelope.value("type", "") == type; }
};

// The payload in the view "brief" or "detail", optionally post-processed;
// any other view fails with "dataType <view> not supported".
Result<SingleResponse> NewSingleResponse(const DataTransfer& payload, std::string_view view,
                                         const std::function<Result<Json>(Json)>& post = {});

}  // namespace tavri::toolkit::http
