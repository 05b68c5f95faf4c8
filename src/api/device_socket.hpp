#pragma once
// The device socket on the public server: the endpoint an adopting device
// connects back to. A connection is kept, under the device's MAC, only once
// the adoption it completes has been verified.
#include <memory>
#include <vector>

#include "business/device/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::api::devices {

// The close code of a refused device connection (policy violation).
inline constexpr std::uint16_t kRefusedClose = 1008;

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // `ws` keeps the device connections by MAC; the completion runs on the
  // runtime's worker pool.
  Socket(toolkit::http::RespLogger resp, business::device::Core& core,
         toolkit::websocket::Server& ws, toolkit::net::Runtime& runtime)
      : resp_(std::move(resp)), core_(core), ws_(ws), runtime_(runtime) {}

  // Upgrades the request (no sub-protocol is chosen in the answer), then
  // verifies and completes the adoption; a refused connection is closed
  // with 1008 and the error as reason. Does not block.
  void OnConnect(toolkit::http::Context& ctx);

 private:
  void complete(const std::shared_ptr<toolkit::websocket::Conn>& conn,
                const toolkit::http::Request& req);
  void refuse(const std::shared_ptr<toolkit::websocket::Conn>& conn, int status,
              const Error& err) const;

  toolkit::http::RespLogger resp_;
  business::device::Core& core_;
  toolkit::websocket::Server& ws_;
  toolkit::net::Runtime& runtime_;
};

}  // namespace tavri::api::devices

namespace tavri::api {

// The device socket row of the public server's route table.
std::vector<framework::API> DeviceSocketRoutes(const toolkit::http::RespLogger& resp,
                                               business::device::Core& core,
                                               toolkit::websocket::Server& ws,
                                               toolkit::net::Runtime& runtime);

}  // namespace tavri::api
