/*
 * Turns SIGINT and SIGTERM into one recorded event. The waiter thread takes signals with sigwait
 * and passes them to arrived, which stores the first, wakes Wait and runs the callbacks; mu_
 * guards the state they share.
 */
#include "toolkit/stop_signals.hpp"

#include <signal.h>

namespace tavri::toolkit {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  // Must precede the thread's start: sigwait needs the signals blocked, and the waiter inherits
  // this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        std::lock_guard lock(mu_);
        if (closing_) return;  // the destructor's wake-up
      }
      arrived(sig);
    }
  });
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // Directed at the waiter, which has it blocked: sigwait takes it.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

void StopSignals::arrived(int sig) {
  std::vector<std::function<void(int)>> run;
  {
    std::lock_guard lock(mu_);
    if (received_ != 0) return;
    received_ = sig;
    run = on_stop_;
  }
  cv_.notify_all();
  // Runs outside the lock, so a callback may itself call Received or OnStop.
  for (const auto& fn : run) fn(sig);
}

int StopSignals::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void StopSignals::OnStop(std::function<void(int)> fn) {
  int sig = 0;
  {
    // Deciding under the lock puts fn either in the list arrived copies or in the direct call
    // below, never both.
    std::lock_guard lock(mu_);
    sig = received_;
    if (sig == 0) on_stop_.push_back(fn);
  }
  if (sig != 0) fn(sig);
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return received_ != 0; });
  return received_;
}

// Callbacks then run on the calling thread.
void StopSignals::Request() { arrived(SIGTERM); }

}  // namespace tavri::toolkit
