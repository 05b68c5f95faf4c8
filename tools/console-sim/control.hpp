#pragma once
// The control API for tests and for a person trying the service: plain
// HTTP/JSON on its own port to read what the sim received and to change
// what it answers. Routes are listed in README.md.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "grpc_status.hpp"
#include "ipc.hpp"
#include "sim_state.hpp"

namespace tavri::tools::console_sim {

class ControlServer {
 public:
  ControlServer(boost::asio::io_context& io, std::string host, SimState& state, IpcServer& ipc,
                StatusService& status);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  Error Listen(std::uint16_t port);
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavri::tools::console_sim
