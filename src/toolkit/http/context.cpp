/*
 * Turns a handler's outcome into the response. The envelope answers go through JSON, which
 * serialises the value, sets the content type and writes it with the status; Created and Raw write
 * to the response directly.
 */
#include "toolkit/http/context.hpp"

#include "toolkit/json.hpp"

namespace tavri::toolkit::http {

void Context::JSON(int status, const Json& value) {
  // This Dump reports a failure as a Result; the fallback reads its error text before bytes is
  // overwritten with the 500 envelope.
  auto bytes = Dump(value);
  if (!bytes) {
    status = 500;
    bytes = json::Dump(ErrorEnvelope("Internal Server Error", bytes.Err().Text()));
  }
  Resp.headers.Set("Content-Type", "application/json");
  Resp.Write(status, std::move(bytes).Value());
}

void Context::Ok() {
  JSON(200, SingleEnvelope("OK"));
}
void Context::Accepted() {
  JSON(202, SingleEnvelope("Accepted"));
}
void Context::Created() {
  Resp.Write(201, "");
}
void Context::Forbidden() {
  JSON(403, SingleEnvelope(nullptr, ErrorRecord("Forbidden")));
}
void Context::Unauthorized() {
  JSON(401, SingleEnvelope(nullptr, ErrorRecord("Unauthorized")));
}
void Context::NotFound(const std::string& message) {
  JSON(404, SingleEnvelope(nullptr, ErrorRecord(message.empty() ? "Not found" : message)));
}

// The fixed msg names the kind of failure; the text of err ends up under err.metadata.error.
void Context::errorAnswer(int status, std::string_view msg, const Error& err) {
  JSON(status, ErrorEnvelope(msg, err.Text()));
}

void Context::BadRequest(const Error& err) {
  errorAnswer(400, "Bad Request", err);
}
void Context::InternalError(const Error& err) {
  errorAnswer(500, "Internal Server Error", err);
}
void Context::DuplicatedResource(const Error& err) {
  errorAnswer(409, "Duplicated resource", err);
}
void Context::NotAcceptable(const Error& err) {
  errorAnswer(406, "Request Not Acceptable", err);
}
void Context::MethodNotAllowed(const Error& err) {
  errorAnswer(405, "Method Not Allowed", err);
}
void Context::BadGateway(const Error& err) {
  errorAnswer(502, "Upstream Error", err);
}
void Context::TooManyRequests(const Error& err) {
  errorAnswer(429, "TooManyRequests", err);
}

void Context::Raw(int status, const std::map<std::string, std::vector<std::string>>& headers,
                  std::string body) {
  // Del before Add replaces what the response held under that name yet keeps several values:
  // Set-Cookie with "a=1" and "b=2" yields two fields, and an empty list just removes the name.
  for (const auto& [name, values] : headers) {
    Resp.headers.Del(name);
    for (const auto& v : values) Resp.headers.Add(name, v);
  }
  Resp.Write(status, std::move(body));
}

}  // namespace tavri::toolkit::http
