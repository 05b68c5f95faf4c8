#pragma once
// Retry with exponential back-off: each wait is the previous one times a
// multiplier, spread at random around its nominal value, and capped.
#include <cstdint>
#include <functional>
#include <vector>

#include "toolkit/duration.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit {

// Waits for the given time; returns false when the wait was cut short because
// the caller is stopping, which ends the retries.
using Sleeper = std::function<bool(Duration)>;
// A uniform random number in [0, 1).
using RandomSource = std::function<double()>;

inline const Error ErrRetryStopped = Error::Sentinel("retry stopped");

struct Backoff {
  Duration initial_interval{};
  double multiplier = 1;
  // The actual wait is drawn from nominal × [1 − r, 1 + r].
  double randomization = 0;
  // No single wait is longer than this.
  Duration max_interval{};
  // Retries after the first attempt (so max_retries + 1 attempts in all).
  int max_retries = 0;
  // No new attempt is started once this much waiting has been done; zero means no limit.
  Duration max_elapsed{};

  // Nominal and randomised wait before retry number `retry` (0-based), given a
  // random draw in [0, 1).
  Duration Nominal(int retry) const;
  Duration Wait(int retry, double draw) const;
};

// Runs `op` until it succeeds or the back-off is exhausted, and returns the
// last error (or ErrRetryStopped wrapped around it when the sleeper stopped).
Error Retry(const std::function<Error()>& op, const Backoff& backoff, const Sleeper& sleep,
            const RandomSource& random = {});

// A thread-safe uniform source seeded from std::random_device.
RandomSource DefaultRandomSource();

}  // namespace tavri::toolkit
