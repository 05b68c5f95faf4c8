// Pending requests completed exactly once, with real timers on the I/O threads.
#include "toolkit/request_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "toolkit/net/timers.hpp"
#include "toolkit/slot.hpp"

namespace tavri::toolkit {
namespace {

using namespace std::chrono_literals;
using Outcome = Result<int>;

// The slot and the counter are shared with the callbacks, so a late callback still finds them
// alive. The counter is there because reading the slot once cannot show a second delivery.
struct Pending {
  std::shared_ptr<Slot<Outcome>> slot = std::make_shared<Slot<Outcome>>();
  std::shared_ptr<std::atomic<int>> deliveries = std::make_shared<std::atomic<int>>(0);

  Callback<int> Make(Duration timeout) const {
    return {[s = slot, n = deliveries](int v) {
              // Counted before Put, since Put releases the waiter: once Wait returns, the count
              // already includes this delivery.
              ++*n;
              s->Put(v);
            },
            [s = slot, n = deliveries](const Error& e) {
              ++*n;
              s->Put(e);
            },
            timeout};
  }
};

TEST(RequestManager, FirstOutcomeWinsAndLaterOnesAreIgnored) {
  net::Runtime rt(2, 2);
  ConcurrentRequestManager<int> m(128, net::Timers(rt));

  Pending answered, rejected, timed_out;
  m.Register("a", answered.Make(10s));
  m.Register("b", rejected.Make(10s));
  m.Register("c", timed_out.Make(50ms));
  m.InvokeResolve("a", 7);
  m.InvokeReject("a", Errorf("too late"));
  m.InvokeReject("b", Errorf("refused"));
  m.InvokeResolve("b", 1);
  EXPECT_EQ(answered.slot->Wait().Value(), 7);
  EXPECT_EQ(rejected.slot->Wait().Err().Text(), "refused");
  // An answer after the time-out finds no entry.
  EXPECT_TRUE(Is(timed_out.slot->Wait().Err(), ErrRequestTimeout));
  m.InvokeResolve("c", 3);
  m.InvokeResolve("unknown", 3);
  // Leaves time for a wrongly repeated delivery to show; three requests with one outcome each give
  // a sum of 3.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*answered.deliveries + *rejected.deliveries + *timed_out.deliveries, 3);
  EXPECT_EQ(m.Pending(), 0u);

  // Unregistered before any outcome: nothing is ever delivered.
  Pending dropped;
  // The wait below outlasts this 30 ms time-out, so a timer that survived UnRegister would fill
  // the slot.
  m.Register("d", dropped.Make(30ms));
  m.UnRegister("d");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(dropped.slot->TryGet());
}

TEST(RequestManager, RacingAnswersAndTimeoutsDeliverExactlyOnce) {
  net::Runtime rt(2, 2);
  ConcurrentRequestManager<int> m(128, net::Timers(rt));
  constexpr int kRequests = 2000;
  std::vector<Pending> pending(kRequests);
  // Odd requests expire after 1 ms and race with the answers; even ones have 10 s, so their answer
  // has to win.
  for (int i = 0; i < kRequests; ++i) m.Register(std::to_string(i), pending[i].Make(i % 2 ? 1ms : 10s));
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t) {
    // Thread t answers t, t + 4, t + 8 and so on, so the threads never share a request. t is
    // captured by value because the loop goes on changing it.
    answerers.emplace_back([&, t] {
      for (int i = t; i < kRequests; i += 4) m.InvokeResolve(std::to_string(i), i);
    });
  }
  for (auto& t : answerers) t.join();
  for (int i = 0; i < kRequests; ++i) {
    const Outcome got = pending[i].slot->Wait();
    if (i % 2 == 0) EXPECT_EQ(got.Value(), i);
  }
  std::this_thread::sleep_for(50ms);
  for (const auto& p : pending) ASSERT_EQ(*p.deliveries, 1);
  EXPECT_EQ(m.Pending(), 0u);
}

TEST(RequestManager, ShardsByFnv1aAndNeedAPowerOfTwo) {
  EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xBF9CF968u);
  net::Runtime rt(1, 1);
  ConcurrentRequestManager<int> m(128, net::Timers(rt));
  // The shard is the hash masked with the count less one: 0x2C & 0x7F gives shard 44. Such a mask
  // reaches every shard only for a power of two, hence the throw for 100.
  EXPECT_EQ(m.ShardOf("a"), 0xE40C292Cu & 127u);
  EXPECT_THROW(ConcurrentRequestManager<int>(100, net::Timers(rt)), std::invalid_argument);
}

}  // namespace
}  // namespace tavri::toolkit
