#pragma once
// Test helpers shared by many suites: a log sink that keeps what it is given,
// and a shell runner that returns standard output.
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

}  // namespace tavri::testing
