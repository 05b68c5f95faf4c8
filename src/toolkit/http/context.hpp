#pragma once
// What a handler holds: the request, the response, and the ready-made answers
// in the envelope format.
#include <map>
#include <string>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/http/envelope.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/http/validate.hpp"

namespace tavri::toolkit::http {

class Context {
 public:
  Context(Request& req, Response& resp) : Req(req), Resp(resp) {}

  Request& Req;
  Response& Resp;

  // The value as JSON with the status; a value that cannot be serialised
  // answers 500 with the "Internal Server Error" envelope instead.
  void JSON(int status, const Json& value);
  void Ok();
  void Accepted();
  void Created();
  void Forbidden();
  void Unauthorized();
  void NotFound(const std::string& message = "");
  void BadRequest(const Error& err);
  void InternalError(const Error& err);
  void DuplicatedResource(const Error& err);
  void NotAcceptable(const Error& err);
  void MethodNotAllowed(const Error& err);
  void BadGateway(const Error& err);
  void TooManyRequests(const Error& err);
  void Raw(int status, const std::map<std::string, std::vector<std::string>>& headers, std::string body);

  // Decodes the body as one JSON value into the target, then validates it.
  template <class T>
  Error BindBody(T& target) {
    return BindJson(Req.body, target);
  }
  template <class T>
  Error Validate(const T& target) {
    return http::Validate(target);
  }

 private:
  void errorAnswer(int status, std::string_view msg, const Error& err);
};

}  // namespace tavri::toolkit::http
