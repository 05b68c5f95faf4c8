#include "toolkit/fault.hpp"

#include <boost/stacktrace.hpp>
#include <cstdio>

namespace tavri::toolkit {

std::string StackTrace() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return "(stack trace unavailable)";
  }
}

std::string FaultText(std::exception_ptr fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "non-standard exception";
}

void LogFault(const std::shared_ptr<Logger>& log, std::string_view where, std::exception_ptr fault) {
  const std::string what = FaultText(fault);
  // The handler runs after unwinding: the trace shows where the task was run
  // from; the fault's own text says what went wrong.
  try {
    const std::string line = fmt::format("PANIC[{}] TRACE[{}] in {}", what, StackTrace(), where);
    if (log) {
      log->Log(Level::Panic, line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  } catch (...) {
    // Logging must not turn a contained fault into a fatal one.
  }
}

}  // namespace tavri::toolkit
