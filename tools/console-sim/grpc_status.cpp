/*
 * Runs a synchronous gRPC service whose status streams are fed from JSON text. Push() parses a
 * status, stores it as the current one and appends a copy to the queue of each open stream; the
 * gRPC thread inside ConsoleStatus() takes it from there and writes it out. One mutex guards the
 * queues, the current status and the stop flag, and one condition variable wakes the stream
 * threads after a change.
 */
#include "grpc_status.hpp"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "sim_state.hpp"
#include "tavri/core/console/v1/console.grpc.pb.h"

namespace tavri::tools::console_sim {
namespace {

namespace v1 = tavri::core::console::v1;

// How often a waiting stream looks whether its client went away.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
constexpr auto kShutdownGrace = std::chrono::milliseconds(250);

}  // namespace

struct StatusService::Impl final : v1::ConsoleAPI::Service {
  struct Stream {
    std::deque<v1::ConsoleStatusResponse> queue;
    std::optional<grpc::Status> end;
  };

  explicit Impl(std::string host) : host_(std::move(host)) {}

  // One thread of the gRPC server per open stream; it only waits and writes.
  grpc::Status ConsoleStatus(grpc::ServerContext* context, const v1::ConsoleStatusRequest*,
                             grpc::ServerWriter<v1::ConsoleStatusResponse>* writer) override {
    auto stream = std::make_shared<Stream>();
    std::unique_lock lock(mu_);
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down");
    // The first status is queued and the stream registered under one lock, so a concurrent Push()
    // lands either in current_ or in the queue: the client neither misses it nor gets it twice.
    if (current_) stream->queue.push_back(*current_);
    streams_.push_back(stream);
    Log("status stream opened");

    grpc::Status result = grpc::Status::OK;
    for (;;) {
      // A client that goes away does not signal cv_, so the wait also ends by timeout and the
      // cancel check below runs even when nothing is queued.
      cv_.wait_for(lock, kCancelPoll,
                   [&] { return stopping_ || !stream->queue.empty() || stream->end; });
      if (context->IsCancelled()) {
        result = grpc::Status::CANCELLED;
        break;
      }
      // The queue comes before `end` and `stopping_`: with two statuses queued and an end set, the
      // client gets both statuses and then the end.
      if (!stream->queue.empty()) {
        v1::ConsoleStatusResponse next = std::move(stream->queue.front());
        stream->queue.pop_front();
        // Write() can block on a slow client; holding mu_ meanwhile would stall Push() and the
        // other streams.
        lock.unlock();
        const bool written = writer->Write(next);
        lock.lock();
        if (!written) {
          result = grpc::Status::CANCELLED;
          break;
        }
        continue;
      }
      if (stream->end) {
        result = *stream->end;
        break;
      }
      if (stopping_) {
        result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down");
        break;
      }
    }
    streams_.remove(stream);
    Log("status stream closed");
    return result;
  }

  const std::string host_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<v1::ConsoleStatusResponse> current_;
  std::list<std::shared_ptr<Stream>> streams_;
};

StatusService::StatusService(std::string host) : impl_(std::make_unique<Impl>(std::move(host))) {}

StatusService::~StatusService() {
  Stop();
}

Error StatusService::Start(std::uint16_t port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(fmt::format("{}:{}", impl_->host_, port),
                           grpc::InsecureServerCredentials(), &impl_->port_);
  builder.RegisterService(impl_.get());
  impl_->server_ = builder.BuildAndStart();
  // BuildAndStart() stores the bound port in port_, which is how a request for port 0 learns its
  // real number; 0 afterwards means the bind failed.
  if (!impl_->server_ || impl_->port_ == 0) {
    impl_->server_.reset();
    return Error::New(fmt::format("gRPC server cannot listen on {}:{}", impl_->host_, port));
  }
  return {};
}

std::uint16_t StatusService::Port() const {
  return static_cast<std::uint16_t>(impl_->port_);
}

Result<std::size_t> StatusService::Push(std::string_view json) {
  v1::ConsoleStatusResponse status;
  const auto parsed = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &status);
  // Parsing comes before the lock and before any change, so rejected text leaves the current
  // status and the streams as they were.
  if (!parsed.ok()) return Error::New("not a ConsoleStatusResponse: " + parsed.ToString());
  std::lock_guard lock(impl_->mu_);
  impl_->current_ = status;
  for (auto& stream : impl_->streams_) stream->queue.push_back(status);
  impl_->cv_.notify_all();
  return impl_->streams_.size();
}

std::optional<std::string> StatusService::Current() const {
  std::lock_guard lock(impl_->mu_);
  if (!impl_->current_) return std::nullopt;
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(*impl_->current_, &out, options);
  return out;
}

std::size_t StatusService::Streams() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->streams_.size();
}

std::size_t StatusService::EndStreams(int code, std::string message) {
  std::lock_guard lock(impl_->mu_);
  for (auto& stream : impl_->streams_) {
    stream->end = grpc::Status(static_cast<grpc::StatusCode>(code), message);
  }
  impl_->cv_.notify_all();
  return impl_->streams_.size();
}

void StatusService::Stop() {
  {
    // This lock has to be released before Wait() below: Wait() returns after the handlers have
    // finished, and they need mu_ to leave their loop.
    std::lock_guard lock(impl_->mu_);
    impl_->stopping_ = true;
    impl_->cv_.notify_all();
  }
  if (impl_->server_) {
    impl_->server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    impl_->server_->Wait();
    impl_->server_.reset();
  }
}

}  // namespace tavri::tools::console_sim
