#pragma once
// The open/closed state of one discovery listener. Reset, IsClosed and
// ForceClose are serialised so that the listener's own task and whoever stops
// it never open and close its socket at the same time.
#include <functional>
#include <mutex>

#include "toolkit/error.hpp"

namespace tavri::framework::discovery {

class Closer {
 public:
  using CloseFn = std::function<Error()>;
  using ReportFn = std::function<void(const Error&)>;
  using ResetFn = std::function<Error()>;

  Closer(CloseFn close, ReportFn report, ResetFn reset);

  // Opens the listener's socket. Fails with "reset failed: %w", or with
  // "invalid reset function: empty" when there is nothing to run.
  Error Reset();
  bool IsClosed() const;
  // Closes once; the outcome is kept in Err() and the state is closed whatever it was.
  void ForceClose();
  // The error of the last close attempt.
  Error Err() const;
  // Logs through the listener's report function.
  void Report(const Error& err) const;

 private:
  mutable std::mutex mu_;
  CloseFn close_;
  ReportFn report_;
  ResetFn reset_;
  bool closed_ = false;
  Error err_;
};

}  // namespace tavri::framework::discovery
