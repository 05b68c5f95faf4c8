/*
 * Passes a response body, or a whole late response, from a producing thread to the server through
 * callbacks. In BodyStream, Write queues pieces and Next registers a callback; whichever comes
 * second triggers deliverLocked, which hands over the whole queue at once. Deferred does the same
 * for a single Response. Callbacks run with the mutex released, so they may call back into the
 * object.
 */
#include "toolkit/http/body_stream.hpp"

#include <utility>

namespace tavri::toolkit::http {

bool BodyStream::Write(std::string_view piece) {
  std::unique_lock lock(mu_);
  // A piece larger than the window still goes once the queue is empty.
  room_.wait(lock, [&] {
    return state_ != State::kOpen || queued_ == 0 || queued_ + piece.size() <= window_;
  });
  if (state_ != State::kOpen) return false;
  if (piece.empty()) return true;
  queue_.emplace_back(piece);
  queued_ += piece.size();
  deliverLocked(lock);
  return true;
}

void BodyStream::Close() {
  std::unique_lock lock(mu_);
  if (state_ != State::kOpen) return;
  state_ = State::kClosed;
  // Wakes a Write blocked on a full window, which then returns false.
  room_.notify_all();
  deliverLocked(lock);
}

void BodyStream::Abort() {
  std::unique_lock lock(mu_);
  if (state_ != State::kOpen) return;  // a closed body is complete already
  state_ = State::kAborted;
  queue_.clear();
  queued_ = 0;
  room_.notify_all();
  deliverLocked(lock);
}

void BodyStream::Cancel() {
  std::lock_guard lock(mu_);
  // Overrides any earlier state, even closed. A callback still waiting from Next is dropped
  // without being called.
  state_ = State::kCancelled;
  queue_.clear();
  queued_ = 0;
  waiting_ = nullptr;
  room_.notify_all();
}

bool BodyStream::Cancelled() const {
  std::lock_guard lock(mu_);
  return state_ == State::kCancelled;
}

void BodyStream::Next(std::function<void(Pieces)> ready) {
  std::unique_lock lock(mu_);
  waiting_ = std::move(ready);
  deliverLocked(lock);
}

// Hands what there is to a waiting server; the call runs outside the lock.
bool BodyStream::deliverLocked(std::unique_lock<std::mutex>& lock) {
  if (!waiting_) return false;
  Pieces out;
  // Pieces queued before Close go out first; the end is reported by a later Next that finds the
  // queue empty.
  if (!queue_.empty() && state_ != State::kAborted) {
    out.data.reserve(queue_.size());
    for (auto& p : queue_) out.data.push_back(std::move(p));
    queue_.clear();
    queued_ = 0;
    room_.notify_all();
  } else if (state_ == State::kOpen) {
    return false;
  } else {
    out.aborted = state_ != State::kClosed;
  }
  auto ready = std::move(waiting_);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly. This happens
  // before the call because the callback may register the next one through Next.
  waiting_ = nullptr;
  lock.unlock();
  ready(std::move(out));
  // The mutex is used again after the callback, so the stream must outlive the call.
  lock.lock();
  return true;
}

void Deferred::Complete(Response response) {
  std::function<void(Response)> ready;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // Stays set after OnComplete has taken the answer, so a second Complete is still ignored.
    done_ = true;
    if (!ready_) {
      answer_ = std::move(response);
      return;
    }
    ready = std::move(ready_);
  }
  ready(std::move(response));
}

void Deferred::OnComplete(std::function<void(Response)> ready) {
  std::optional<Response> answer;
  {
    std::lock_guard lock(mu_);
    // No answer yet: keep the callback for Complete to run on its own thread.
    if (!answer_) {
      ready_ = std::move(ready);
      return;
    }
    answer = std::move(answer_);
    answer_.reset();
  }
  ready(std::move(*answer));
}

}  // namespace tavri::toolkit::http
