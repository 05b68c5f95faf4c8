#pragma once
// Each listener writes its own lines at information level into the topic
// logger, each prefixed with the UTC date and time ("2006/01/02 15:04:05 ").
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/log/logger.hpp"

namespace tavri::framework::discovery {

class LineLogger {
 public:
  explicit LineLogger(std::shared_ptr<toolkit::Logger> log) : log_(std::move(log)) {}

  void Print(std::string_view line) const;
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Print(fmt::vformat(f, fmt::make_format_args(a...)));
  }

 private:
  std::shared_ptr<toolkit::Logger> log_;
};

}  // namespace tavri::framework::discovery
