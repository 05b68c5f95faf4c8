#pragma once
#include <memory>
#include <mutex>
#include <string_view>

namespace tavri::toolkit {

// A destination for formatted log lines. Write() is called from any thread and
// writes the whole line at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard output, shared by every logger that mirrors to it.
class StdoutSink : public Sink {
 public:
  static std::shared_ptr<StdoutSink> Instance();
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
};

}  // namespace tavri::toolkit
