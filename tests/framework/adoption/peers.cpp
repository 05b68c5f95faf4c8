#include "peers.hpp"

#include "toolkit/websocket/upgrade.hpp"

namespace tavri::framework::adoption::test {

ParentPair MakeParent(const testing::TempDir& dir, const std::string& name) {
  ParentPair p{dir / (name + ".crt"), dir / (name + ".key")};
  Sh("openssl genrsa -traditional -out " + p.key +
     " 2048 2>/dev/null && openssl req -x509 -new -key " + p.key + " -out " + p.cert +
     " -subj '/O=Tavri/CN=" + name + " MQTT CA' -days 30 2>/dev/null");
  return p;
}

RecordingServer::RecordingServer(toolkit::net::Runtime& runtime, const std::string& cert,
                                 const std::string& key) {
  toolkit::net::HttpServerOptions opt;
  opt.host = "127.0.0.1";
  opt.tls_cert = cert;
  opt.tls_key = key;
  server_ = std::make_unique<toolkit::net::HttpServer>(
      runtime, opt, [this](toolkit::http::Request& req, toolkit::http::Response& resp) {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
        resp.Write(status_, answer_);
      });
  EXPECT_FALSE(server_->Start());
}

ManagerFixture::ManagerFixture() {
  runtime_ = std::make_unique<toolkit::net::Runtime>(
      toolkit::net::RuntimeOptions{2, 2, 1024, testing::MemoryLogger("app", sink_)});
  ws_ = std::make_unique<toolkit::websocket::Server>(testing::MemoryLogger("wss", sink_));
  toolkit::net::HttpServerOptions opt;
  opt.host = "127.0.0.1";
  ws_http_ = std::make_unique<toolkit::net::HttpServer>(
      *runtime_, opt, [this](toolkit::http::Request& req, toolkit::http::Response& resp) {
        if (toolkit::websocket::CheckUpgrade(req))
          return toolkit::websocket::RefuseUpgrade(resp, 400);
        resp.upgrade = [this,
                        key = req.QueryValue("key")](std::shared_ptr<toolkit::websocket::Conn> c) {
          ws_->Register(key, std::move(c));
        };
      });
  EXPECT_FALSE(ws_http_->Start());

  options_.app_name = "tavri-play";
  options_.version = "1.2.3";
  options_.max_interfaces = 8;
  options_.mqtt_host = "tcp://127.0.0.1:1883";
  options_.http_port = "443";
  options_.list_hosts = [this]() -> Result<std::vector<console::Host>> { return hosts_; };
  hosts_ = {{"10.0.0.2", "255.255.255.0"}};
}

ManagerFixture::~ManagerFixture() {
  // No handler may run once the keyed server is gone.
  ws_http_->Stop();
  runtime_->Stop();
  manager_.reset();
  ws_.reset();
}

Manager& ManagerFixture::Build() {
  manager_ = std::make_unique<Manager>(options_, testing::MemoryLogger("adoption", sink_), *ws_,
                                       [this] { return app_id_; });
  return *manager_;
}

std::string ManagerFixture::WsURL(const std::string& key) const {
  return "ws://127.0.0.1:" + std::to_string(ws_http_->Port()) + "/ws?key=" + key;
}

}  // namespace tavri::framework::adoption::test
