/*
 * Runs an operation again after a failure, pausing between attempts. Retry asks Wait for each
 * pause, Wait spreads the value Nominal computes, and the random source supplies one draw per
 * pause.
 */
#include "toolkit/retry.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace tavri::toolkit {

Duration Backoff::Nominal(int retry) const {
  double ns = static_cast<double>(initial_interval.count());
  const double cap = static_cast<double>(max_interval.count());
  // Stops growing at the cap: 100 ms with multiplier 2 and a 300 ms cap gives 100, 200 and 300 for
  // retries 0, 1 and 2.
  for (int i = 0; i < retry; ++i) {
    ns *= multiplier;
    if (max_interval.count() > 0 && ns >= cap) return max_interval;
  }
  if (max_interval.count() > 0) ns = std::min(ns, cap);
  return Duration(static_cast<Duration::rep>(ns));
}

Duration Backoff::Wait(int retry, double draw) const {
  const double nominal = static_cast<double>(Nominal(retry).count());
  const double low = nominal * (1 - randomization);
  const double high = nominal * (1 + randomization);
  // Nominal 100, randomization 0.5 and draw 0.25 give 50 + 0.25 × 100 = 75.
  double ns = low + draw * (high - low);
  // The spread must not push a wait past the cap either.
  if (max_interval.count() > 0) ns = std::min(ns, static_cast<double>(max_interval.count()));
  return Duration(static_cast<Duration::rep>(std::max(0.0, ns)));
}

Error Retry(const std::function<Error()>& op, const Backoff& backoff, const Sleeper& sleep,
            const RandomSource& random) {
  const RandomSource draw = random ? random : DefaultRandomSource();
  Duration waited{};
  for (int retry = 0;; ++retry) {
    Error err = op();
    if (!err) return err;
    if (retry >= backoff.max_retries) return err;
    const Duration wait = backoff.Wait(retry, draw());
    // Only the waits count here, not the time op takes; a wait that would pass the limit is not
    // begun.
    if (backoff.max_elapsed.count() > 0 && waited + wait > backoff.max_elapsed) return err;
    waited += wait;
    if (!sleep(wait)) return Errorf("{}: {}", ErrRetryStopped, err.Text());
  }
}

RandomSource DefaultRandomSource() {
  struct Shared {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  auto shared = std::make_shared<Shared>();
  return [shared] {
    // Copies of the returned function share one generator, hence the lock.
    std::lock_guard lock(shared->mu);
    return shared->dist(shared->gen);
  };
}

}  // namespace tavri::toolkit
