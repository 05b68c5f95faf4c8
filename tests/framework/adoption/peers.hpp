#pragma once
// Peers of the adoption tests: a parent certificate pair made with the
// openssl tool, a local HTTP(S) server that records what it receives, a
// keyed device socket, and a manager wired to them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "framework/adoption/manager.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/net/http_server.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri {
// Errors in assertion messages.
inline std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << fmt::format("{}", err);
}
}  // namespace tavri

namespace tavri::framework::adoption::test {

inline constexpr const char* kAppId = "3f1c9a52-8d7e-4b1a-9c2f-6e5d4c3b2a10";
inline constexpr const char* kOtherAppId = "0b0b0b0b-1111-4222-8333-444455556666";

// An RSA parent pair: certificate and PKCS #1 key, in `dir`.
struct ParentPair {
  std::string cert;
  std::string key;
};
ParentPair MakeParent(const testing::TempDir& dir, const std::string& name = "parent");

// Runs a shell command; its standard output.
inline std::string Sh(const std::string& command) {
  return testing::Shell(command);
}

// Answers every request with `status` and `answer`, and keeps each request.
class RecordingServer {
 public:
  // TLS when cert and key are given.
  RecordingServer(toolkit::net::Runtime& runtime, const std::string& cert = "",
                  const std::string& key = "");
  ~RecordingServer() { server_->Stop(); }

  std::uint16_t Port() const { return server_->Port(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<toolkit::http::Request> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "{}";
  std::vector<toolkit::http::Request> seen_;
  std::unique_ptr<toolkit::net::HttpServer> server_;
};

// A manager with a memory log, injected console addresses and its device
// socket served on 127.0.0.1 ("/ws?key=<MAC>").
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture();
  ~ManagerFixture() override;

  // Builds the manager from `options_` (call after changing them).
  Manager& Build();
  std::string Log() const { return sink_->Text(); }
  std::string WsURL(const std::string& key) const;

  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::unique_ptr<toolkit::net::Runtime> runtime_;
  std::unique_ptr<toolkit::websocket::Server> ws_;
  std::unique_ptr<toolkit::net::HttpServer> ws_http_;
  std::vector<console::Host> hosts_;
  ManagerOptions options_;
  std::string app_id_ = kAppId;
  std::unique_ptr<Manager> manager_;
};

}  // namespace tavri::framework::adoption::test
