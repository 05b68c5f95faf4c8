/*
 * Checks the retry loop and its backoff with the settings the database service connects with.
 * Retry calls the operation, asks Backoff for the next wait, hands it to a sleeper and goes on
 * until success, a stop or a limit. Sleeper and random draw are passed in, so no test really waits
 * and the jitter is known exactly.
 */
#include "toolkit/retry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "toolkit/database/service.hpp"

namespace tavri::toolkit {
namespace {

using namespace std::chrono_literals;

// Keeps fractions, so a wait of 1687.5 ms isn't cut to 1687.
double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST(Retry, ConnectBackoffWaitsGrowByOneAndAHalf) {
  const Backoff b = database::Service::ConnectBackoff();
  // Draws of 0, ½ and just below 1 give the low end, the nominal value and the high end.
  const double nominal[] = {500, 750, 1125, 1687.5, 2531.25};
  for (double draw : {0.0, 0.5, 0.999999}) {
    int calls = 0;
    std::vector<Duration> waits;
    Error err = Retry(
        [&] {
          ++calls;
          return Error::New("refused");
        },
        b,
        [&](Duration d) {
          waits.push_back(d);
          return true;
        },
        [&] { return draw; });
    EXPECT_EQ(err.Text(), "refused");
    EXPECT_EQ(calls, 6) << "one attempt and five retries";
    ASSERT_EQ(waits.size(), 5u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      // The draw scales a wait between half and one and a half times: 500 ms becomes 250, 500 or
      // just under 750.
      const double want = nominal[i] * (0.5 + draw);
      EXPECT_NEAR(ms(waits[i]), want, 0.01) << "draw " << draw << " wait " << i;
    }
  }
}

TEST(Retry, NoWaitAboveTheCap) {
  Backoff b = database::Service::ConnectBackoff();
  b.max_retries = 40;
  b.max_elapsed = {};
  for (double draw : {0.0, 0.999999}) {
    for (int i = 0; i < 40; ++i) {
      EXPECT_LE(b.Wait(i, draw), 60s) << i;
      EXPECT_GE(b.Wait(i, draw), 250ms) << i;
    }
  }
  // The cap holds before and after the draw: 60 s times almost 1.5 is cut back to 60 s, and 60 s
  // times 0.5 gives 30 s.
  EXPECT_EQ(b.Wait(39, 0.999999), 60s);
  EXPECT_EQ(b.Wait(39, 0.0), 30s);
}

TEST(Retry, StopsOnSuccessAndWhenTheSleeperStops) {
  const Backoff b = database::Service::ConnectBackoff();
  int calls = 0;
  auto no_wait = [](Duration) { return true; };
  // An empty Error counts as success, so the third call ends the loop.
  EXPECT_FALSE(Retry([&] { return ++calls < 3 ? Error::New("x") : Error(); }, b, no_wait));
  EXPECT_EQ(calls, 3);

  calls = 0;
  Error err = Retry(
      [&] {
        ++calls;
        return Error::New("down");
      },
      b, [](Duration) { return false; });
  // A sleeper that returns false ends the loop before another attempt, and the last error stays in
  // the text.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Is(err, ErrRetryStopped));
  EXPECT_EQ(err.Text(), "retry stopped: down");
}

TEST(Retry, OverallLimitEndsEarly) {
  Backoff b = database::Service::ConnectBackoff();
  b.max_retries = 100;
  b.max_elapsed = 2s;
  int calls = 0;
  Duration total{};
  (void)Retry(
      [&] {
        ++calls;
        return Error::New("x");
      },
      b,
      [&](Duration d) {
        // Nothing sleeps here, so the limit has to count the waits asked for and not just time
        // passed: 500 + 750 + 1125 = 2375 ms is over 2 s.
        total += d;
        return true;
      },
      [] { return 0.5; });
  EXPECT_LE(total, 2s);
  EXPECT_EQ(calls, 3) << "500 ms + 750 ms fit, the third wait of 1125 ms does not";
}

}  // namespace
}  // namespace tavri::toolkit
