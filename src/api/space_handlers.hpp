#pragma once
// The space API: read the space, set its name once, change name and backup
// schedule.
#include <vector>

#include "business/space/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::space {

class Handlers {
 public:
  // Registers the "notblank" rule with the request validator.
  Handlers(toolkit::http::RespLogger resp, business::space::Core& core);

  void Get(toolkit::http::Context& ctx) const;
  void Set(toolkit::http::Context& ctx) const;
  void Update(toolkit::http::Context& ctx) const;

 private:
  toolkit::http::RespLogger resp_;
  business::space::Core& core_;
};

}  // namespace tavri::api::space

namespace tavri::api {

// The space rows of the internal route table, in table order.
std::vector<framework::API> SpaceRoutes(const toolkit::http::RespLogger& resp,
                                        business::space::Core& core);

}  // namespace tavri::api
