#pragma once
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/log/level.hpp"
#include "toolkit/log/sink.hpp"

namespace tavri::toolkit {

// Thrown after a panic-level entry is written; caught at the boundary of the
// task that raised it like any other fault.
class LogPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "%s [%s]%s - %s\n": UTC RFC 3339 time with up to nine fraction digits
// (trailing zeros dropped), the level name, " topic" or nothing, the message.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view topic, std::string_view message);
std::string FormatTime(std::chrono::system_clock::time_point t);

// A topic logger: every line goes to its sinks; error, fatal and panic lines
// also go to its hooks (the shared error file).
class Logger {
 public:
  Logger(std::string topic, Level level, std::vector<std::shared_ptr<Sink>> sinks);

  void AddHook(std::shared_ptr<Sink> hook) { hooks_.push_back(std::move(hook)); }
  const std::string& Topic() const { return topic_; }
  Level GetLevel() const { return level_; }
  bool Enabled(Level level) const { return level <= level_; }

  // Writes the message as is (no formatting).
  void Log(Level level, std::string_view message);

  template <class... A>
  void Trace(fmt::format_string<A...> f, A&&... a) { logf(Level::Trace, f, a...); }
  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) { logf(Level::Debug, f, a...); }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) { logf(Level::Info, f, a...); }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) { logf(Level::Warn, f, a...); }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) { logf(Level::Error, f, a...); }
  // Writes the line, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Fatal, fmt::vformat(f, fmt::make_format_args(a...)));
    exitFatal();
  }
  // Writes the line, then throws LogPanic.
  template <class... A>
  [[noreturn]] void Panic(fmt::format_string<A...> f, A&&... a) {
    std::string msg = fmt::vformat(f, fmt::make_format_args(a...));
    Log(Level::Panic, msg);
    throw LogPanic(msg);
  }

 private:
  template <class... A>
  void logf(Level level, fmt::string_view f, A&... a) {
    if (Enabled(level)) Log(level, fmt::vformat(f, fmt::make_format_args(a...)));
  }
  [[noreturn]] static void exitFatal();

  std::string topic_;
  Level level_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::vector<std::shared_ptr<Sink>> hooks_;
};

}  // namespace tavri::toolkit
