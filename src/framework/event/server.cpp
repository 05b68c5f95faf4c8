/*
 * Keeps the set of connected event clients and fans each event out to them as one shared frame. A
 * request passes the handshake and origin checks in Upgrade, and join then registers the
 * connection and starts it. SendBinme and SendJSON each build their bytes first and hand them to
 * broadcast, which queues them for the registered clients. The client map and the closing state
 * are guarded by mu_, which is how joining, leaving, sending and shutdown stay consistent with
 * each other.
 */
#include "framework/event/server.hpp"

#include <mutex>
#include <string_view>

#include "framework/http/upgrader.hpp"
#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/uuid.hpp"
#include "toolkit/websocket/upgrade.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::framework {
namespace ws = toolkit::websocket;

namespace {

// "host[:port]" of an origin such as "https://Console:8443"; empty when the
// value has no scheme ("null", for one).
std::string_view originHostPort(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

bool CheckEventOrigin(const toolkit::http::Request& req) {
  const std::string host = req.headers.Get("Host");
  if (IsLocalHost(host)) return true;
  const auto origins = req.headers.Values("Origin");
  // A client that reaches a non-local host must send an Origin. With the empty host ruled out
  // here, an origin without a scheme, which yields empty text, cannot match below.
  if (host.empty() || origins.empty()) return false;
  return toolkit::http::EqualFold(originHostPort(origins.front()), host);
}

EventServer::EventServer(std::shared_ptr<toolkit::Logger> log,
                         std::chrono::steady_clock::duration event_ttl)
    : log_(std::move(log)), event_ttl_(event_ttl) {}

Error EventServer::Upgrade(toolkit::http::Context& ctx) {
  if (Error err = ws::CheckUpgrade(ctx.Req)) {
    ws::RefuseUpgrade(ctx.Resp, 400);
    return Errorf("upgrading connection: {}", err);
  }
  if (!CheckEventOrigin(ctx.Req)) {
    ws::RefuseUpgrade(ctx.Resp, 403);
    return Errorf("upgrading connection: {}",
                  Error::New("websocket: request origin not allowed by Upgrader.CheckOrigin"));
  }
  // The callback keeps a bare this, so the server has to outlive any response that still carries
  // it.
  ctx.Resp.upgrade = [this](std::shared_ptr<ws::Conn> conn) { join(std::move(conn)); };
  return {};
}

void EventServer::join(std::shared_ptr<ws::Conn> conn) {
  const std::string id = "fe-" + toolkit::NewUUID();
  // The handlers are handed to the connection itself, so they hold it weakly; a shared pointer in
  // them could make the connection keep itself alive.
  std::weak_ptr<ws::Conn> weak = conn;
  ws::Conn::Handlers h;
  h.on_ping = [this, id, weak](const std::string&) {
    log_->Trace("receiving ping from client[{}]", id);
    if (auto c = weak.lock()) c->SetReadDeadline(event_ttl_);
  };
  h.on_end = [this, id, weak](const Error& why) {
    if (Is(why, ws::ErrReadTimeout)) {
      log_->Warn("no ping within 3 minutes from client[{}], disconnecting", id);
    } else {
      log_->Error("reading ws msg: {}", Quote(why.Text()));
    }
    // The map's shared pointer keeps this lock working while the client is registered. The local c
    // then holds the connection until the handler returns, so erasing the entry does not destroy
    // it under mu_.
    if (auto c = weak.lock()) remove(c.get());
  };
  bool closing = false;
  {
    // Registering and reading closing_ under one lock leaves no gap: a client added before
    // CloseAll takes the lock is in its list, and one added later sees closing_ set. Registration
    // also precedes Start, so on_end finds an entry to remove.
    std::unique_lock lock(mu_);
    clients_[conn.get()] = {id, conn};
    closing = closing_;
  }
  // Until the first ping there is no other bound on the wait than this one.
  conn->SetReadDeadline(event_ttl_);
  conn->Start(std::move(h));
  log_->Info("new event client: {}", id);
  // An upgrade that completed while the service was stopping: this client is
  // told as well, instead of losing its connection without a close frame.
  if (closing) conn->Close(closing_code_);
}

std::string EventServer::remove(const ws::Conn* conn) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(conn);
  if (it == clients_.end()) return "unidentified";
  std::string id = it->second.first;
  clients_.erase(it);
  return id;
}

void EventServer::broadcast(std::shared_ptr<const std::string> frame, ws::Frame type) {
  // The lock is held across the whole fan-out so that every client queues
  // events in the same order; queuing never waits on a client.
  std::unique_lock lock(mu_);
  // A failed Send is only logged; the entry stays until the connection's on_end removes it.
  for (const auto& [_, client] : clients_) {
    if (!client.second->Send(frame, type)) {
      log_->Error("wss: writing message to client[{}] failure: {}", client.first,
                  Quote("connection closed"));
    }
  }
}

void EventServer::SendBinme(const std::string& event, const nlohmann::ordered_json& payload,
                            const SendOptions& options) {
  auto message = wire::dcpv4::Event::New(event, wire::dcpv4::Event::NameKey::kEvent);
  auto& header = *message.Message().Header();
  // To change the id, a new header is built with the same type and timestamp, and the extra fields
  // are copied over. header refers into the message, so the assignment replaces it there, and the
  // custom headers that follow land in the new one.
  if (options.override_id) {
    wire::dcpv4::Header replaced(*options.override_id, header.Type(), header.Timestamp());
    for (const auto& [k, v] : header.ExtraMap().items()) replaced.Add(k, v);
    header = std::move(replaced);
  }
  for (const auto& [k, v] : options.custom_headers) header.Add(k, v);
  message.SetPayload(payload);
  auto bytes = message.Message().Binme().Build();
  if (!bytes) {
    log_->Error("failed to send event[{}] with payload[{}], compiling binme message failed: {}",
                event, toolkit::json::Dump(payload), Quote(bytes.Err().Text()));
    return;
  }
  if (log_->Enabled(toolkit::Level::Debug)) {
    log_->Debug("sending to clients: header[{}] payload[{}]",
                toolkit::json::Dump(header.Serialize()), toolkit::json::Dump(payload));
  }
  broadcast(std::make_shared<const std::string>(bytes->begin(), bytes->end()), ws::Frame::kBinary);
}

Error EventServer::SendJSON(const nlohmann::ordered_json& value) {
  std::string text;
  // A value that cannot be dumped becomes an Error, and no client receives anything.
  try {
    text = toolkit::json::Dump(value);
  } catch (const std::exception& e) {
    return Errorf("json: {}", e.what());
  }
  broadcast(std::make_shared<const std::string>(std::move(text)), ws::Frame::kText);
  return {};
}

void EventServer::CloseAll(std::uint16_t code) {
  std::vector<std::shared_ptr<ws::Conn>> conns;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    closing_code_ = code;
    for (const auto& [_, c] : clients_) conns.push_back(c.second);
  }
  // Closing happens after mu_ is released, because on_end takes the same lock through remove; a
  // Close that ended the connection on this thread would otherwise block on itself.
  for (const auto& c : conns) c->Close(code);
}

std::vector<std::string> EventServer::Clients() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  // The map is ordered by connection pointer, so the ids do not come in the order of joining.
  for (const auto& [_, c] : clients_) ids.push_back(c.first);
  return ids;
}

}  // namespace tavri::framework
