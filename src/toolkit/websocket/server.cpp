/*
 * Routes frames between keyed connections and two functions shared by all of them. `mu_` guards
 * the map and both function pointers; methods take out what they need under it and call
 * connections and handlers after releasing it, so a slow handler holds up no other caller. A
 * connection leaves the map through Unregister, through replacement in Register, or through
 * `departed` when its read loop ends. The callbacks hold a plain `this`, so the Server has to
 * outlive the connections it started.
 */
#include "toolkit/websocket/server.hpp"

#include <mutex>

namespace tavri::toolkit::websocket {
Server::Server(std::shared_ptr<toolkit::Logger> log, ServerOptions options)
    : log_(std::move(log)), options_(options) {}

void Server::Register(const std::string& key, std::shared_ptr<Conn> conn) {
  std::shared_ptr<Conn> replaced;
  {
    // Stored before Start: a connection that ends at once must find its entry in `departed`, or a
    // dead one would stay in the map.
    std::unique_lock lock(mu_);
    auto& slot = clients_[key];
    replaced = std::move(slot);
    slot = conn;
  }
  if (replaced && replaced != conn) replaced->Close();
  log_->Info("register websocket client: {}", key);

  std::weak_ptr<Conn> weak = conn;
  Conn::Handlers h;
  h.intercept = [this, key](Frame frame, const std::string& bytes) {
    std::shared_ptr<InterceptFunc> intercept;
    {
      std::shared_lock lock(mu_);
      // The copied pointer keeps the function alive if it is swapped during the call.
      intercept = intercept_;
    }
    return intercept && *intercept && (*intercept)(key, frame, bytes);
  };
  h.on_message = [this, key](Frame frame, std::string bytes) {
    log_->Trace("client: {}, incoming message: {}", key, bytes);
    std::shared_ptr<MessageHandler> handler;
    {
      std::shared_lock lock(mu_);
      handler = handler_;
    }
    if (!handler || !*handler) {
      log_->Warn("MessageHandler is not implemented");
      return;
    }
    (*handler)(key, frame, bytes);
  };
  // With 10 s and 15 s, a pong at 10 s sets the deadline to 25 s; the ping at 20 s leaves its
  // answer 5 s.
  h.on_pong = [weak, wait = options_.pong_wait](const std::string&) {
    if (auto c = weak.lock()) c->SetReadDeadline(wait);
  };
  h.on_end = [this, key, weak](const Error& why) {
    log_->Error("failed to read message from ws client {}: {}", key, why);
    if (auto c = weak.lock()) departed(key, c);
  };
  conn->Start(std::move(h));
  conn->SetPingInterval(options_.ping_every);
}

void Server::departed(const std::string& key, const std::shared_ptr<Conn>& conn) {
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(key);
    // A newer client under the same key stays.
    if (it != clients_.end() && it->second == conn) {
      clients_.erase(it);
      removed = true;
    }
  }
  if (removed) log_->Info("unregister websocket client: {}", key);
  conn->Close();
}

void Server::Unregister(const std::string& key) {
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) return;
    conn = std::move(it->second);
    // Erased here, so `departed` finds nothing later and the departure is logged once.
    clients_.erase(it);
  }
  log_->Info("unregister websocket client: {}", key);
  conn->Close();
}

Error Server::Send(const std::string& key, std::string bytes) {
  std::shared_ptr<Conn> conn;
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) return ErrClientNotFound;
    conn = it->second;
  }
  if (!conn->Send(std::make_shared<const std::string>(std::move(bytes)), Frame::kBinary)) {
    return Errorf("sending to ws client {}: connection closed", key);
  }
  return {};
}

std::vector<std::string> Server::Clients() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(clients_.size());
  for (const auto& [k, _] : clients_) keys.push_back(k);
  return keys;
}

void Server::SetInterceptFunc(InterceptFunc intercept) {
  // The old function may still be running in another thread when this returns.
  auto f = std::make_shared<InterceptFunc>(std::move(intercept));
  std::unique_lock lock(mu_);
  intercept_ = std::move(f);
}

void Server::CloseAll(std::uint16_t code) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::shared_lock lock(mu_);
    // Entries stay until on_end removes them; a connection registered after this copy is not
    // closed.
    for (const auto& [_, c] : clients_) conns.push_back(c);
  }
  for (const auto& c : conns) c->Close(code);
}

void Server::SetMessageHandleFunc(MessageHandler handler) {
  auto h = std::make_shared<MessageHandler>(std::move(handler));
  std::unique_lock lock(mu_);
  handler_ = std::move(h);
}

}  // namespace tavri::toolkit::websocket
