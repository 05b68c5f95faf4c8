#pragma once
// The device API (list, adopt, read, update, act on, delete, firmware check)
// and the automatic-linking API, over the device core.
#include <memory>
#include <vector>

#include "business/device/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::devices {

class Handlers {
 public:
  Handlers(toolkit::http::RespLogger resp, business::device::Core& core)
      : resp_(std::move(resp)), core_(core) {}

  void Query(toolkit::http::Context& ctx) const;
  void Create(toolkit::http::Context& ctx) const;
  void QueryByID(toolkit::http::Context& ctx) const;
  void Update(toolkit::http::Context& ctx) const;
  void Action(toolkit::http::Context& ctx) const;
  void Delete(toolkit::http::Context& ctx) const;
  void FWCheck(toolkit::http::Context& ctx) const;

 private:
  void discovered(toolkit::http::Context& ctx, bool autolink_only) const;

  toolkit::http::RespLogger resp_;
  business::device::Core& core_;
};

// Reports of the console's network controller application about wireless
// devices that want to be linked, and the end of a standalone link.
class AutolinkHandlers {
 public:
  AutolinkHandlers(toolkit::http::RespLogger resp, business::device::Core& core)
      : resp_(std::move(resp)), core_(core) {}

  void ReceiveAutolink(toolkit::http::Context& ctx) const;
  void StopProbe(toolkit::http::Context& ctx) const;

 private:
  toolkit::http::RespLogger resp_;
  business::device::Core& core_;
};

}  // namespace tavri::api::devices

namespace tavri::api {

// The device rows of the internal route table, in table order; the rows that
// are also offered under the public prefix are followed by their second
// registration.
std::vector<framework::API> DeviceRoutes(const toolkit::http::RespLogger& resp,
                                         business::device::Core& core);
// The two automatic-linking rows of the internal route table, in table order,
// with the second registration of the one also offered under the public prefix.
std::vector<framework::API> AutolinkRoutes(const toolkit::http::RespLogger& resp,
                                           business::device::Core& core);

}  // namespace tavri::api
