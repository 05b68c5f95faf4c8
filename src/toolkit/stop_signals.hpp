#pragma once
// The one place the stop signals are handled. Constructed first, before any
// other thread exists: it blocks SIGINT and SIGTERM in the constructing
// thread (so in every thread started from it afterwards) and waits for them
// on a thread of its own. Only the first signal is acted upon.
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavri::toolkit {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal's number, 0 until one arrived.
  int Received() const;
  bool Stopping() const { return Received() != 0; }
  // Runs fn (on the signal thread) when the first signal arrives, or at once
  // when it has already arrived. fn must not block for long.
  void OnStop(std::function<void(int)> fn);
  // Blocks until the first signal and returns its number.
  int Wait();
  // Acts as if SIGTERM had arrived (tools and tests).
  void Request();

 private:
  void arrived(int sig);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int received_ = 0;
  bool closing_ = false;
  std::vector<std::function<void(int)>> on_stop_;
  std::thread waiter_;
};

}  // namespace tavri::toolkit
