#pragma once
// Test helpers shared by many suites: a log sink that keeps what it is given,
// and a shell runner that returns standard output.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/log/logger.hpp"

namespace tavri::testing {

class MemorySink : public toolkit::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A logger writing only to `sink`.
inline std::shared_ptr<toolkit::Logger> MemoryLogger(const std::string& topic, std::shared_ptr<MemorySink> sink,
                                                      toolkit::Level level = toolkit::Level::Trace) {
  return std::make_shared<toolkit::Logger>(topic, level, std::vector<std::shared_ptr<toolkit::Sink>>{std::move(sink)});
}

// Runs a shell command and returns what it wrote to standard output.
std::string Shell(const std::string& command);

// Sends raw bytes to 127.0.0.1:port. With `to_end` the sending side is shut
// down and the whole answer read; otherwise reading stops after the first line
// (for upgrades that keep the connection open). Gives up after 5 s.
std::string RawExchange(std::uint16_t port, const std::string& bytes, bool to_end);
// The first line of an answer, without its CRLF.
inline std::string FirstLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace tavri::testing
