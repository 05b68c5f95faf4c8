#pragma once
// Time as components see it. Production code reads the system clocks; tests
// hand in a ManualClock so expiries, token lifetimes and boot times can be
// checked without waiting.
#include <atomic>
#include <chrono>

namespace tavri::toolkit {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;

  // The process-wide system clock.
  static const Clock& System();
};

// A clock that moves only when told to. Both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = std::chrono::system_clock::now())
      : wall_(start.time_since_epoch().count()) {}

  WallTime Now() const override { return WallTime(WallTime::duration(wall_.load())); }
  MonoTime Monotonic() const override { return MonoTime(MonoTime::duration(mono_.load())); }

  void Advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d).count();
  }
  void Set(WallTime t) { wall_ = t.time_since_epoch().count(); }

 private:
  std::atomic<WallTime::rep> wall_;
  std::atomic<MonoTime::rep> mono_{0};
};

inline const Clock& Clock::System() {
  struct SystemClock final : Clock {
    WallTime Now() const override { return std::chrono::system_clock::now(); }
    MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  };
  static const SystemClock clock;
  return clock;
}

}  // namespace tavri::toolkit
