// rtoManager, rtxTimer and ackTimer on the manual clock.
#include <gtest/gtest.h>

#include <vector>

#include "core/clock.hpp"
#include "sctp/rto_manager.hpp"
#include "sctp/rtx_timer.hpp"

namespace qv::sctp {
namespace {

using std::chrono::milliseconds;

struct Recorder : rtxTimerObserver, ackTimerObserver {
  std::shared_ptr<ManualClock> clock;
  TimePoint start;
  std::vector<std::pair<unsigned, int64_t>> timeouts;  // nRtos, ms since start
  std::vector<int64_t> failures;
  int acks = 0;
  void onRetransmissionTimeout(int, unsigned n) override {
    timeouts.emplace_back(n, std::chrono::duration_cast<milliseconds>(clock->now() - start).count());
  }
  void onRetransmissionFailure(int) override {
    failures.push_back(std::chrono::duration_cast<milliseconds>(clock->now() - start).count());
  }
  void onAckTimeout() override { ++acks; }
};

struct TimerFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  void SetUp() override {
    rec->clock = clock;
    rec->start = clock->now();
  }
};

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

TEST_F(TimerFixture, InitTimerGivesUpAfterEightRetransmissions) {
  rtxTimer t(clock, timerT1Init, rec, maxInitRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000)));
  while (clock->advanceToNext()) {
  }
  std::vector<std::pair<unsigned, int64_t>> want = {{1, 1000},   {2, 3000},   {3, 7000},   {4, 15000},
                                                    {5, 31000},  {6, 63000},  {7, 123000}, {8, 183000}};
  EXPECT_EQ(rec->timeouts, want);
  ASSERT_EQ(rec->failures.size(), 1u);
  EXPECT_EQ(rec->failures[0], 243000);
  EXPECT_FALSE(t.isRunning());
}

TEST_F(TimerFixture, StartOnRunningTimerKeepsExpiryAndCount) {
  rtxTimer t(clock, timerT3RTX, rec, noMaxRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000)));
  clock->advance(milliseconds(1000));  // first expiry, next wait is 2 s
  ASSERT_EQ(rec->timeouts.size(), 1u);
  clock->advance(milliseconds(500));
  EXPECT_FALSE(t.start(Millis(1000)));  // running: unchanged
  clock->advance(milliseconds(1499));
  EXPECT_EQ(rec->timeouts.size(), 1u);
  clock->advance(milliseconds(1));
  ASSERT_EQ(rec->timeouts.size(), 2u);
  EXPECT_EQ(rec->timeouts[1], (std::pair<unsigned, int64_t>{2, 3000}));
}

TEST_F(TimerFixture, StopDiscardsCountAndCloseIsFinal) {
  rtxTimer t(clock, timerT3RTX, rec, noMaxRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000)));
  clock->advance(milliseconds(1000));
  t.stop();
  EXPECT_FALSE(t.isRunning());
  clock->advance(milliseconds(10000));
  EXPECT_EQ(rec->timeouts.size(), 1u);
  ASSERT_TRUE(t.start(Millis(1000)));  // a fresh run starts at n = 0
  clock->advance(milliseconds(1000));
  ASSERT_EQ(rec->timeouts.size(), 2u);
  EXPECT_EQ(rec->timeouts[1].first, 1u);
  t.close();
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.start(Millis(1000)));
  clock->advance(milliseconds(100000));
  EXPECT_EQ(rec->timeouts.size(), 2u);
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(TimerFixture, UnlimitedTimerKeepsGoingAtRtoMax) {
  rtxTimer t(clock, timerT2Shutdown, rec, noMaxRetrans, Millis(2000));
  ASSERT_TRUE(t.start(Millis(1000)));
  for (int i = 0; i < 40; ++i) clock->advanceToNext();
  ASSERT_EQ(rec->timeouts.size(), 40u);
  EXPECT_TRUE(rec->failures.empty());
  // 1 s, then 2 s (capped) for every later step.
  EXPECT_EQ(rec->timeouts.back().second, 1000 + 39 * 2000);
}

TEST_F(TimerFixture, ObserverGoneIsHarmless) {
  // A timer that outlives its observer keeps its schedule without calling
  // anyone and holds no reference to it; once the timer is gone as well,
  // nothing of it stays on the clock.
  auto tmp = std::make_shared<Recorder>();
  tmp->clock = clock;
  tmp->start = clock->now();
  std::weak_ptr<Recorder> watch = tmp;
  {
    rtxTimer t(clock, timerT3RTX, tmp, noMaxRetrans, Millis(0));
    ASSERT_TRUE(t.start(Millis(1000)));
    clock->advance(milliseconds(1000));
    EXPECT_EQ(tmp->timeouts.size(), 1u);
    tmp.reset();
    EXPECT_TRUE(watch.expired());
    clock->advance(milliseconds(5000));
    EXPECT_TRUE(t.isRunning());
    EXPECT_GE(clock->pendingTimers(), 1u);
  }
  clock->advance(milliseconds(60000));
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(TimerFixture, AckTimerStates) {
  ackTimer t(clock, rec);
  EXPECT_TRUE(t.start());
  EXPECT_FALSE(t.start());  // already started
  clock->advance(milliseconds(199));
  EXPECT_EQ(rec->acks, 0);
  clock->advance(milliseconds(1));
  EXPECT_EQ(rec->acks, 1);
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.start());
  t.stop();
  clock->advance(milliseconds(1000));
  EXPECT_EQ(rec->acks, 1);
  EXPECT_TRUE(t.start());
  t.close();
  EXPECT_FALSE(t.start());
  clock->advance(milliseconds(1000));
  EXPECT_EQ(rec->acks, 1);
}

// Stopping and starting again in quick succession (T3-rtx on every SACK,
// the acknowledgement timer every other packet) keeps one clock entry, yet
// each new run expires at its own time, not at the earlier run's.
TEST_F(TimerFixture, RestartedRunsExpireAtTheirOwnTime) {
  rtxTimer t(clock, timerT3RTX, rec, noMaxRetrans, Millis(0));
  ASSERT_TRUE(t.start(Millis(1000)));
  for (int i = 0; i < 50; ++i) {  // every 10 ms: stop, start
    clock->advance(milliseconds(10));
    t.stop();
    ASSERT_TRUE(t.start(Millis(1000)));
  }
  EXPECT_LE(clock->pendingTimers(), 1u);
  clock->advance(milliseconds(999));  // 1499 ms: the last run started at 500
  EXPECT_TRUE(rec->timeouts.empty());
  clock->advance(milliseconds(1));
  ASSERT_EQ(rec->timeouts.size(), 1u);
  EXPECT_EQ(rec->timeouts[0], (std::pair<unsigned, int64_t>{1, 1500}));
  // A shorter RTO than the pending entry's wait still expires on time.
  t.stop();
  ASSERT_TRUE(t.start(Millis(1000)));
  t.stop();
  ASSERT_TRUE(t.start(Millis(200)));
  clock->advance(milliseconds(200));
  ASSERT_EQ(rec->timeouts.size(), 2u);
  EXPECT_EQ(rec->timeouts[1], (std::pair<unsigned, int64_t>{1, 1700}));

  ackTimer a(clock, rec);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.start());
    clock->advance(milliseconds(50));
    a.stop();
  }
  ASSERT_TRUE(a.start());  // due 200 ms from here
  clock->advance(milliseconds(199));
  EXPECT_EQ(rec->acks, 0);
  clock->advance(milliseconds(1));
  EXPECT_EQ(rec->acks, 1);
  t.close();
  a.close();
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace qv::sctp
