/*
 * Runs the close, report and reset functions supplied by a listener, and holds one non-recursive
 * mutex across the close and reset calls, so neither of those may call back into Reset, IsClosed,
 * ForceClose or Err.
 */
#include "framework/discovery/closer.hpp"

#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {

Closer::Closer(CloseFn close, ReportFn report, ResetFn reset)
    : close_(std::move(close)), report_(std::move(report)), reset_(std::move(reset)) {}

Error Closer::Reset() {
  std::lock_guard lock(mu_);
  if (!reset_) return Errorf("invalid reset function: {}", wire::discovery::ErrEmpty);
  if (Error err = reset_()) return Errorf("reset failed: {}", err);
  // Reached only after a successful reset; a failed one leaves the last close error and the closed
  // flag as they were.
  err_ = Error();
  closed_ = false;
  return Error();
}

bool Closer::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Closer::ForceClose() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  err_ = close_ ? close_() : Errorf("invalid close function: {}", wire::discovery::ErrEmpty);
  closed_ = true;
}

Error Closer::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Closer::Report(const Error& err) const {
  if (report_) report_(err);
}

}  // namespace tavri::framework::discovery
