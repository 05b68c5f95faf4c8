/*
 * Turns a message into one text line and hands it to the sinks. Log drops entries the logger's
 * level rejects, then FormatLine builds the line on top of FormatTime, and the same string goes to
 * each sink and, for severe levels, to each hook. Level names are read and written here too, and
 * StdoutSink is the sink for standard output.
 */
#include "toolkit/log/logger.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tavri::toolkit {

std::optional<Level> ParseLevel(std::string_view name) {
  // Operators write "INFO" or "Warn" as readily as "info".
  std::string lower(name);
  // tolower is undefined for negative char values, so bytes above 127 go through unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "panic") return Level::Panic;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
  }
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so 1.5 s before the epoch gives secs -1 and frac -500000000;
  // the borrow turns that into -2 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Lines come many a second: the calendar part is formatted once a second
  // per thread (gmtime and strftime take locks and are slow).
  thread_local std::time_t stamped = -1;
  thread_local std::string calendar;
  if (secs != stamped) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    calendar.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    stamped = secs;
  }
  std::string out;
  out.reserve(calendar.size() + 11);
  out = calendar;
  if (frac != 0) {
    char digits[10];
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    // frac was not zero, so some digit stops the loop: half a second gives 500000000, n ends at 1
    // and .5 is written.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view topic, std::string_view message) {
  std::string line = FormatTime(t);
  line.reserve(line.size() + topic.size() + message.size() + 16);
  line += " [";
  line += LevelName(level);
  line += ']';
  if (!topic.empty()) {
    line += ' ';
    line += topic;
  }
  line += " - ";
  line += message;
  line += '\n';
  return line;
}

Logger::Logger(std::string topic, Level level, std::vector<std::shared_ptr<Sink>> sinks)
    : topic_(std::move(topic)), level_(level), sinks_(std::move(sinks)) {}

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  const std::string line = FormatLine(std::chrono::system_clock::now(), level, topic_, message);
  for (const auto& s : sinks_) s->Write(line);
  // Lower values are more severe, so this takes Error, Fatal and Panic. An entry rejected by the
  // logger's level reaches no hook either.
  if (level <= Level::Error) {
    for (const auto& h : hooks_) h->Write(line);
  }
}

// _Exit runs no atexit handlers or static destructors and need not flush stdio, so stdout is
// flushed by hand first.
void Logger::exitFatal() {
  std::fflush(stdout);
  std::_Exit(1);
}

std::shared_ptr<StdoutSink> StdoutSink::Instance() {
  static const auto instance = std::make_shared<StdoutSink>();
  return instance;
}

void StdoutSink::Write(std::string_view line) {
  // Held over write and flush, so lines from loggers sharing this sink do not mix.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tavri::toolkit
