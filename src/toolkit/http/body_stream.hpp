#pragma once
// Answers that are not ready when the handler returns, and bodies that
// another thread produces while the server writes them.
//
// A handler that must wait (for a download, a peer) sets `Response::deferred`
// and returns: the connection then waits without holding a worker until the
// answer is handed over with Deferred::Complete. A body produced piece by
// piece goes in `Response::stream`: the producer's Write blocks while the
// window is full (back-pressure from a slow peer), and Abort ends the answer
// so that the peer can tell it is incomplete.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/http/message.hpp"

namespace tavri::toolkit::http {

class BodyStream {
 public:
  // `window`: bytes queued and not yet taken by the server before Write waits.
  explicit BodyStream(std::size_t window = 1024 * 1024) : window_(window) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Producer side, from any thread but one at a time.
  // Queues a piece, waiting while the window is full. False once the server
  // gave the answer up (peer gone, write time-out, HEAD request): stop producing.
  bool Write(std::string_view piece);
  // The body is complete: the server ends the message properly.
  void Close();
  // The body is broken: the server closes the connection without ending the
  // message, so the peer sees a short or unterminated body. After Close it
  // does nothing: a clean-up path may call it on every way out.
  void Abort();

  // Server side.
  struct Pieces {
    std::vector<std::string> data;  // empty when the body ended
    bool aborted = false;           // the body ended broken
  };
  // Calls `ready` once, at once or later on the producer's thread, with every
  // queued piece, or with none when the body has ended. One call at a time.
  void Next(std::function<void(Pieces)> ready);
  // The server stopped writing; waiting and later Writes return false.
  void Cancel();
  bool Cancelled() const;

 private:
  enum class State { kOpen, kClosed, kAborted, kCancelled };
  bool deliverLocked(std::unique_lock<std::mutex>& lock);

  const std::size_t window_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  State state_ = State::kOpen;
  std::function<void(Pieces)> waiting_;
};

// An answer handed over later, from any thread; exactly once.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // The answer to write; later calls are ignored.
  void Complete(Response response);
  // Server side: `ready` gets the answer, at once when it is already there,
  // else on the thread that completes it.
  void OnComplete(std::function<void(Response)> ready);

 private:
  std::mutex mu_;
  std::optional<Response> answer_;
  std::function<void(Response)> ready_;
  bool done_ = false;
};

}  // namespace tavri::toolkit::http
