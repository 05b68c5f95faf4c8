#pragma once
// The console core's console-status stream: every ConsoleAPI/ConsoleStatus
// stream gets the current status (when one is set) and then every status
// pushed afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"

namespace tavri::tools::console_sim {

class StatusService {
 public:
  explicit StatusService(std::string host);
  ~StatusService();
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;

  // Starts the gRPC server on `port` (0 picks a free one).
  Error Start(std::uint16_t port);
  std::uint16_t Port() const;

  // `json` is a ConsoleStatusResponse in protobuf JSON form. It becomes the
  // current status and goes to every open stream; returns their number.
  Result<std::size_t> Push(std::string_view json);
  // The current status in protobuf JSON form, if one was pushed.
  std::optional<std::string> Current() const;
  std::size_t Streams() const;
  // Ends every open stream, after what was queued for it, with the gRPC
  // status `code` (0: a plain end of stream) and `message`.
  std::size_t EndStreams(int code, std::string message);

  // Ends the streams and shuts the server down.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavri::tools::console_sim
