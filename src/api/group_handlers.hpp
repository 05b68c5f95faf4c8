#pragma once
// The group API: create, list, read, update, act on and delete groups, over
// the group core.
#include <memory>
#include <vector>

#include "business/group/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::groups {

class Handlers {
 public:
  Handlers(toolkit::http::RespLogger resp, business::group::Core& core)
      : resp_(std::move(resp)), core_(core) {}

  void Create(toolkit::http::Context& ctx) const;
  void Query(toolkit::http::Context& ctx) const;
  void QueryByID(toolkit::http::Context& ctx) const;
  void Update(toolkit::http::Context& ctx) const;
  void Action(toolkit::http::Context& ctx) const;
  void Delete(toolkit::http::Context& ctx) const;

 private:
  toolkit::http::RespLogger resp_;
  business::group::Core& core_;
};

}  // namespace tavri::api::groups

namespace tavri::api {

// The group rows of the internal route table, in table order.
std::vector<framework::API> GroupRoutes(const toolkit::http::RespLogger& resp,
                                        business::group::Core& core);

}  // namespace tavri::api
