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
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view topic, std::string_view message) {
  std::string line = FormatTime(t);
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
  if (level <= Level::Error) {
    for (const auto& h : hooks_) h->Write(line);
  }
}

void Logger::exitFatal() {
  std::fflush(stdout);
  std::_Exit(1);
}

std::shared_ptr<StdoutSink> StdoutSink::Instance() {
  static const auto instance = std::make_shared<StdoutSink>();
  return instance;
}

void StdoutSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tavri::toolkit
