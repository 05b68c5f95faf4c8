#pragma once
// The console core's status stream, followed over gRPC without transport
// security. Only this room sees gRPC; the messages are protobuf records.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "tavri/core/console/v1/console.pb.h"
#include "toolkit/error.hpp"

namespace tavri::framework::console {

namespace pb = ::tavri::core::console::v1;

// One status; two are equal when their fields are. The message is never
// changed once published: readers that want to change it copy it.
struct ConsoleStatus {
  std::shared_ptr<const pb::ConsoleStatusResponse> msg = std::make_shared<pb::ConsoleStatusResponse>();
  bool operator==(const ConsoleStatus& other) const;
};

class StatusStream {
 public:
  // Dialling does not wait for the connection. Reconnects back off from 1 s
  // by 1.6 up to 10 s.
  explicit StatusStream(const std::string& address);
  ~StatusStream();

  // Reads the stream until it ends or stop is requested; each status goes to
  // on_status on this thread, in order. No error at the end of the stream or
  // when cancelled; "ConsoleStatus: ..." when it could not be opened,
  // "ConsoleStatus recv: ..." when it broke.
  Error Follow(std::stop_token stop, const std::function<void(ConsoleStatus)>& on_status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavri::framework::console
