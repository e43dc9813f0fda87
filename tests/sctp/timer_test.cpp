// rtoManager, and rtxTimer and ackTimer as plain state driven by the times
// handed to them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "sctp/tx/rto_manager.hpp"
#include "sctp/socket/rtx_timer.hpp"

namespace qv::sctp {
namespace {

using std::chrono::milliseconds;

// Runs a timer from `start` by jumping to each expiry in turn, as the
// driver's clock entry does: (expiry count, ms since start) per timeout and
// the ms of the failure, if any.
struct ExpiryLog {
  std::vector<std::pair<unsigned, int64_t>> timeouts;
  std::optional<int64_t> failure;
};
ExpiryLog runOut(rtxTimer& t, TimePoint start, size_t maxExpiries) {
  ExpiryLog r;
  auto ms = [&](TimePoint at) { return std::chrono::duration_cast<milliseconds>(at - start).count(); };
  while (t.isRunning() && r.timeouts.size() < maxExpiries) {
    TimePoint at = t.due();
    switch (t.expire(at)) {
      case rtxTimer::Expiry::timeout:
        r.timeouts.emplace_back(t.nRtos(), ms(at));
        break;
      case rtxTimer::Expiry::failure:
        r.failure = ms(at);
        break;
      case rtxTimer::Expiry::notYet:
        ADD_FAILURE() << "due but not expired";
        return r;
    }
  }
  return r;
}

TEST(RtoManager, SamplesFollowRfc4960) {
  rtoManager m(Millis(0));
  EXPECT_EQ(m.getRTO().count(), 1000.0);
  // First sample: srtt = rtt, rttvar = rtt/2, rto floored at 1 s.
  EXPECT_EQ(m.setNewRTT(Millis(100)).count(), 100.0);
  EXPECT_EQ(m.getRTO().count(), 1000.0);
  // Large sample: rttvar = .75*50 + .25*|100-2000| = 512.5; srtt = 337.5.
  EXPECT_DOUBLE_EQ(m.setNewRTT(Millis(2000)).count(), 337.5);
  EXPECT_DOUBLE_EQ(m.getRTO().count(), 337.5 + 4 * 512.5);
  // The ceiling holds.
  rtoManager capped(Millis(3000));
  capped.setNewRTT(Millis(10000));
  EXPECT_EQ(capped.getRTO().count(), 3000.0);
}

TEST(RtxTimer, BackoffTable) {
  struct Case {
    double rto, rtoMax;
    unsigned n;
    int64_t wantMs;
  } cases[] = {
      {1000, 60000, 0, 1000},   {1000, 60000, 1, 2000},  {1000, 60000, 5, 32000},
      {1000, 60000, 6, 60000},  {1000, 60000, 30, 60000}, {1000, 60000, 31, 60000},
      {1, 5000, 31, 5000},      {1, 5000, 40, 5000},      {1.7, 60000, 0, 1},
      {1000, 0, 7, 60000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculateNextTimeout(Millis(c.rto), c.n, Millis(c.rtoMax)).count(), c.wantMs) << "rto=" << c.rto << " n=" << c.n;
}

const TimePoint t0 = TimePoint{} + std::chrono::hours(1);

TEST(RtxTimer, InitTimerGivesUpAfterEightRetransmissions) {
  rtxTimer t(maxInitRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000), t0));
  ExpiryLog r = runOut(t, t0, 100);
  std::vector<std::pair<unsigned, int64_t>> want = {{1, 1000},   {2, 3000},   {3, 7000},   {4, 15000},
                                                    {5, 31000},  {6, 63000},  {7, 123000}, {8, 183000}};
  EXPECT_EQ(r.timeouts, want);
  EXPECT_EQ(r.failure, 243000);
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(t.due(), kNoDeadline);
}

TEST(RtxTimer, StartOnRunningTimerKeepsExpiryAndCount) {
  rtxTimer t(noMaxRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000), t0));
  EXPECT_EQ(t.expire(t0 + milliseconds(999)), rtxTimer::Expiry::notYet);
  ASSERT_EQ(t.expire(t0 + milliseconds(1000)), rtxTimer::Expiry::timeout);  // next wait 2 s
  EXPECT_FALSE(t.start(Millis(1000), t0 + milliseconds(1500)));             // running: unchanged
  EXPECT_EQ(t.due(), t0 + milliseconds(3000));
  EXPECT_EQ(t.expire(t0 + milliseconds(2999)), rtxTimer::Expiry::notYet);
  ASSERT_EQ(t.expire(t0 + milliseconds(3000)), rtxTimer::Expiry::timeout);
  EXPECT_EQ(t.nRtos(), 2u);
}

TEST(RtxTimer, StopDiscardsCountAndCloseIsFinal) {
  rtxTimer t(noMaxRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000), t0));
  ASSERT_EQ(t.expire(t0 + milliseconds(1000)), rtxTimer::Expiry::timeout);
  t.stop();
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(t.due(), kNoDeadline);
  EXPECT_EQ(t.expire(t0 + milliseconds(10000)), rtxTimer::Expiry::notYet);  // a stale expiry does nothing
  ASSERT_TRUE(t.start(Millis(1000), t0 + milliseconds(11000)));  // a fresh run starts at n = 0
  ASSERT_EQ(t.expire(t0 + milliseconds(12000)), rtxTimer::Expiry::timeout);
  EXPECT_EQ(t.nRtos(), 1u);
  t.close();
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.start(Millis(1000), t0 + milliseconds(13000)));
  EXPECT_EQ(t.expire(t0 + milliseconds(100000)), rtxTimer::Expiry::notYet);
}

TEST(RtxTimer, UnlimitedTimerKeepsGoingAtRtoMax) {
  rtxTimer t(noMaxRetrans, Millis(2000));
  ASSERT_TRUE(t.start(Millis(1000), t0));
  ExpiryLog r = runOut(t, t0, 40);
  ASSERT_EQ(r.timeouts.size(), 40u);
  EXPECT_FALSE(r.failure);
  // 1 s, then 2 s (capped) for every later step.
  EXPECT_EQ(r.timeouts.back().second, 1000 + 39 * 2000);
  EXPECT_TRUE(t.isRunning());
}

// A run restarted later expires at its own time, not at the earlier run's:
// the driver's clock entry for the earlier time finds nothing due.
TEST(RtxTimer, RestartedRunsExpireAtTheirOwnTime) {
  rtxTimer t(noMaxRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000), t0));
  t.stop();
  ASSERT_TRUE(t.start(Millis(1000), t0 + milliseconds(500)));
  EXPECT_EQ(t.expire(t0 + milliseconds(1000)), rtxTimer::Expiry::notYet);
  EXPECT_EQ(t.due(), t0 + milliseconds(1500));
  t.stop();
  ASSERT_TRUE(t.start(Millis(200), t0 + milliseconds(600)));  // a shorter RTO moves the expiry earlier
  EXPECT_EQ(t.due(), t0 + milliseconds(800));
}

TEST(AckTimer, States) {
  ackTimer t;
  EXPECT_EQ(t.due(), kNoDeadline);
  EXPECT_TRUE(t.start(t0));
  EXPECT_FALSE(t.start(t0 + milliseconds(50)));  // already started: keeps its time
  EXPECT_EQ(t.due(), t0 + milliseconds(200));
  EXPECT_FALSE(t.expire(t0 + milliseconds(199)));
  EXPECT_TRUE(t.expire(t0 + milliseconds(200)));
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.expire(t0 + milliseconds(400)));  // once per start
  EXPECT_TRUE(t.start(t0 + milliseconds(500)));
  t.stop();
  EXPECT_FALSE(t.expire(t0 + milliseconds(1000)));
  EXPECT_TRUE(t.start(t0 + milliseconds(1000)));
  t.close();
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.start(t0 + milliseconds(2000)));
  EXPECT_FALSE(t.expire(t0 + milliseconds(5000)));
}

}  // namespace
}  // namespace qv::sctp
