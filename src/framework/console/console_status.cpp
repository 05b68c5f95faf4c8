/*
 * Follows a gRPC server stream of status messages and hands each one to a callback on the calling
 * thread. The constructor only prepares the channel and stub; the call itself starts in Follow,
 * which blocks until the stream ends, and a stop request reaches it by cancelling the client
 * context.
 */
#include "framework/console/console_status.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "tavri/core/console/v1/console.grpc.pb.h"

namespace tavri::framework::console {

// Two null messages count as equal through the pointer test; one null side is unequal and is not
// dereferenced.
bool ConsoleStatus::operator==(const ConsoleStatus& other) const {
  if (msg == other.msg) return true;
  return msg && other.msg && google::protobuf::util::MessageDifferencer::Equals(*msg, *other.msg);
}

struct StatusStream::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::ConsoleAPI::Stub> stub;
};

StatusStream::StatusStream(const std::string& address) : impl_(std::make_unique<Impl>()) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  // No lower bound on a connection attempt; gRPC's own multiplier (1.6) and
  // jitter (0.2) are the ones wanted.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 0);
  impl_->channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  impl_->stub = pb::ConsoleAPI::NewStub(impl_->channel);
}

StatusStream::~StatusStream() = default;

Error StatusStream::Follow(std::stop_token stop, const std::function<void(ConsoleStatus)>& on_status) {
  grpc::ClientContext ctx;
  // Declared after ctx so that it is destroyed first: its destructor waits for a callback running
  // on another thread, which so cannot touch a dead context.
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  auto reader = impl_->stub->ConsoleStatus(&ctx, pb::ConsoleStatusRequest());
  bool got_any = false;
  for (;;) {
    // A fresh message each round, because the receiver may keep the shared pointer and the next
    // Read would overwrite it.
    auto resp = std::make_shared<pb::ConsoleStatusResponse>();
    if (!reader->Read(resp.get())) break;
    got_any = true;
    on_status(ConsoleStatus{std::move(resp)});
  }
  const grpc::Status st = reader->Finish();
  if (st.ok() || st.error_code() == grpc::StatusCode::CANCELLED) return {};
  const std::string why = "rpc error: code = " + std::to_string(static_cast<int>(st.error_code())) +
                          " desc = " + st.error_message();
  return got_any ? Errorf("ConsoleStatus recv: {}", why) : Errorf("ConsoleStatus: {}", why);
}

}  // namespace tavri::framework::console
