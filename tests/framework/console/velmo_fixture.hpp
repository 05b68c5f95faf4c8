#pragma once
// A console core client for tests: console-sim behind it, its log in memory,
// and the link's waits in milliseconds (pings stay slow, so that a busy
// machine does not lose the socket to a late pong).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "framework/console/velmo.hpp"
#include "support/capture.hpp"
#include "support/console_sim.hpp"

namespace tavri::framework::console {

class VelmoFixture : public ::testing::Test {
 protected:
  VelmoFixture()
      : sink_(std::make_shared<testing::MemorySink>()), runtime_(toolkit::net::RuntimeOptions{2, 4, 1024, nullptr}) {}

  std::unique_ptr<Velmo> velmo(const testing::ConsoleSim& sim) { return velmo(sim.port, sim.grpc); }
  std::unique_ptr<Velmo> velmo(const std::string& port, const std::string& grpc) {
    using namespace std::chrono_literals;
    VelmoOptions o;
    o.info_every = 50ms;
    o.min_status_retry = 50ms;
    o.ws.retry_every = 100ms;
    o.ws.ping_every = 1s;
    o.ws.pong_wait = 10s;
    return velmo(port, grpc, o);
  }
  std::unique_ptr<Velmo> velmo(const std::string& port, const std::string& grpc, const VelmoOptions& o) {
    auto config = toolkit::Config::Parse(R"({"log": {"level": "trace", "folder": "/nonexistent"},
      "manifest": {"name": "tavri-play"},
      "velmo": {"host": "127.0.0.1:)" + port + R"(", "grpcAddress": "127.0.0.1:)" + grpc +
                                         R"(", "retryInterval": "100ms"}})");
    core_ = std::make_unique<Core>(*config);
    (void)core_->Loggers().Add("velmo", testing::MemoryLogger("velmo", sink_), false);
    return std::make_unique<Velmo>(*core_, events_, runtime_, o);
  }
  bool logged(const std::string& text) const { return sink_->Text().find(text) != std::string::npos; }

  std::shared_ptr<testing::MemorySink> sink_;
  toolkit::net::Runtime runtime_;
  EventRegistry events_;
  std::unique_ptr<Core> core_;
};

}  // namespace tavri::framework::console
