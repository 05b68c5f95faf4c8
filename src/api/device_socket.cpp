#include "api/device_socket.hpp"

#include "toolkit/quote.hpp"
#include "toolkit/websocket/upgrade.hpp"

namespace tavri::api::devices {
namespace {

namespace dev = business::device;
namespace ws = toolkit::websocket;

}  // namespace

void Socket::OnConnect(toolkit::http::Context& ctx) {
  if (Error err = ws::CheckUpgrade(ctx.Req)) {
    // The refusal is the answer to the device; there is no socket to close.
    ws::RefuseUpgrade(ctx.Resp, 400);
    if (const auto& log = resp_.Log()) log->Error("websocket upgrade conn: {}", err);
    return;
  }
  // The verification reads the database and the completion talks to the
  // device: both run on the worker pool once the handshake is done.
  auto req = std::make_shared<const toolkit::http::Request>(ctx.Req);
  ctx.Resp.upgrade = [self = shared_from_this(), req](std::shared_ptr<ws::Conn> conn) {
    self->runtime_.Post([self, req, conn = std::move(conn)] { self->complete(conn, *req); });
  };
}

void Socket::complete(const std::shared_ptr<ws::Conn>& conn, const toolkit::http::Request& req) {
  const std::string ident = req.Header("x-ident");
  const auto mac = dev::NormalizeMac(ident);
  if (!mac) return refuse(conn, 400, Errorf("{}: x-ident[{}]", dev::ErrInvalidMacFormat, ident));
  const std::string platform = req.Header("x-type");
  if (!dev::HasActionService(platform))
    return refuse(conn, 400, Errorf("unsupported x-type[{}]", platform));
  if (!core_.AdoptionEnabled()) return refuse(conn, 400, Error::New("adoption is disabled"));

  // Only a verified device may take the key: a registration would replace
  // the connection of the device that owns the MAC.
  auto answer = [&](const Error& err) {
    if (Is(err, dev::ErrNotFound)) return refuse(conn, 404, Errorf("mac[{}]: {}", *mac, err));
    if (Is(err, dev::ErrAuthFailure)) return refuse(conn, 403, err);
    refuse(conn, 500, Errorf("incoming device mac[{}] adoption resp: {}", *mac, Quote(err.Text())));
  };
  auto verified = core_.VerifyAdoption(*mac, req);
  if (!verified) return answer(verified.Err());

  ws_.Register(*mac, conn);
  if (const auto& log = resp_.Log()) log->Info("added device wss client, mac {}", *mac);
  // Closing ends the connection's read loop, which takes this connection,
  // and no newer one under the same MAC, out of the server.
  if (Error err = core_.CompleteAdoption(*verified)) answer(err);
}

void Socket::refuse(const std::shared_ptr<ws::Conn>& conn, int status, const Error& err) const {
  // Logged as the answer to a request would be; the upgraded socket gets no
  // HTTP bytes, only the close frame.
  toolkit::http::Request scratch_req;
  toolkit::http::Response scratch_resp;
  toolkit::http::Context scratch(scratch_req, scratch_resp);
  resp_.Err(scratch, status, err);
  if (status != 400) resp_.Err(scratch, 400, err);
  conn->Close(kRefusedClose, err.Text());
}

}  // namespace tavri::api::devices

namespace tavri::api {

std::vector<framework::API> DeviceSocketRoutes(const toolkit::http::RespLogger& resp,
                                               business::device::Core& core,
                                               toolkit::websocket::Server& ws,
                                               toolkit::net::Runtime& runtime) {
  auto socket = std::make_shared<devices::Socket>(resp, core, ws, runtime);
  return {{"GET", "/v1/wss", [socket](toolkit::http::Context& c) { socket->OnConnect(c); }, false,
           toolkit::http::Runs::kInline}};
}

}  // namespace tavri::api
