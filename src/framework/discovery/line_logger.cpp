/*
 * Puts a UTC timestamp in front of a line and hands it to the logger, doing no work when the
 * logger is null or information level is off.
 */
#include "framework/discovery/line_logger.hpp"

#include <chrono>
#include <ctime>

namespace tavri::framework::discovery {

void LineLogger::Print(std::string_view line) const {
  if (!log_ || !log_->Enabled(toolkit::Level::Info)) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  // The returned length excludes the terminator: 20 characters for a four-digit year, within the
  // 32-byte buffer.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text(stamp, n);
  text += line;
  log_->Log(toolkit::Level::Info, text);
}

}  // namespace tavri::framework::discovery
