#pragma once
// The one guard every hand-off runs inside (posted tasks, I/O completions,
// library callbacks): a fault is logged with its stack trace and the process
// goes on. Without it an exception on a pool or I/O thread ends the process.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/log/logger.hpp"

namespace tavri::toolkit {

// The current thread's stack, one frame a line.
std::string StackTrace();

// What a caught fault says: its what() text, or "non-standard exception".
std::string FaultText(std::exception_ptr fault);

// Logs "PANIC[<fault>] TRACE[<stack>]" in <where> on `log` (standard error
// when null). Call it from a catch block.
void LogFault(const std::shared_ptr<Logger>& log, std::string_view where, std::exception_ptr fault);

// Runs fn; a fault is logged and swallowed. Returns false when fn threw.
template <class F>
bool Guard(const std::shared_ptr<Logger>& log, std::string_view where, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    LogFault(log, where, std::current_exception());
    return false;
  }
}

}  // namespace tavri::toolkit
