#pragma once
// The console core's port: the IPC WebSocket ("/ipc", DCPv4 in binme) and
// the local HTTP endpoints on the same listener, with the fault modes the
// control API switches on.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim_state.hpp"

namespace tavri::tools::console_sim {

struct IpcMode {
  // false: the sockets are no longer read, so pings go unanswered (and so do
  // requests); set back to true, the frozen sockets are closed.
  bool pings = true;
  // Every answer is sent this late.
  std::uint32_t delay_ms = 0;
  // Requests are read and recorded but never answered.
  bool silent = false;
};

class IpcServer {
 public:
  IpcServer(boost::asio::io_context& io, std::string host, SimState& state);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  Error Listen(std::uint16_t port);
  std::uint16_t Port() const;
  bool Listening() const;
  // IPC clients connected and not frozen.
  std::size_t Clients() const;

  // A DCPv4 event with header `name` to every IPC client; the number reached.
  std::size_t SendEvent(const std::string& name, wire::binme::Content body);
  // A frame that is no binme message, a response without a numeric
  // errorCode and an event without a name, to every IPC client.
  std::size_t SendMalformed();
  // One event frame larger than `bytes` to every IPC client.
  std::size_t SendOversized(std::size_t bytes);

  // Closes every connection of the port, stops listening for `pause`, then
  // listens again on the same port.
  void Drop(std::chrono::milliseconds pause);

  IpcMode Mode() const;
  void SetMode(const IpcMode& mode);

  // Stops listening and closes every connection.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::tools::console_sim
