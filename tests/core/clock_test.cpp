/*
 * Exercises virtual time, cancellation contexts, channels and one-shot events. Where a case needs
 * time, it gives a ManualClock to the context or channel and moves it with advance(), so a timeout
 * of minutes takes no real waiting. If another thread must be blocked in a timed wait first, the
 * test calls waitForSleepers(1) before it cancels, advances or sends. Threads are joined before
 * the results they write are read.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"

namespace qv {
namespace {

TEST(ManualClock, TimersFireInOrderAtTheirTime) {
  auto clock = std::make_shared<ManualClock>();
  TimePoint start = clock->now();
  std::vector<std::pair<int, Duration>> fired;
  clock->after(3s, [&] { fired.push_back({3, clock->now() - start}); });
  // Armed after the 3s timer but due earlier, so the order of firing must come from due times and
  // not from the order of the calls.
  clock->after(1s, [&] { fired.push_back({1, clock->now() - start}); });
  auto h = clock->after(2s, [&] { fired.push_back({2, clock->now() - start}); });
  EXPECT_TRUE(h.cancel());
  // A second cancel finds nothing left to stop and reports false.
  EXPECT_FALSE(h.cancel());
  clock->advance(10s);
  ASSERT_EQ(fired.size(), 2u);
  // A callback sees the clock at its own due time, not at the end of the advance: offsets 1s and
  // 3s, although the clock then goes on to 10s.
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock->now() - start, Duration(10s));
}

TEST(ManualClock, TimerArmedInsideCallbackFiresInSameAdvance) {
  auto clock = std::make_shared<ManualClock>();
  int count = 0;
  // Captures itself by reference, so it must outlive the timers it arms. Runs fall at 1s, 2s, 3s,
  // 4s and 5s; the fifth raises count to 5 and arms nothing more.
  std::function<void()> again = [&] {
    if (++count < 5) clock->after(1s, again);
  };
  clock->after(1s, again);
  clock->advance(5s);
  EXPECT_EQ(count, 5);
}

TEST(Context, DeadlineOnManualClock) {
  auto clock = std::make_shared<ManualClock>();
  auto root = backgroundOn(clock);
  auto ctx = Context::withTimeout(root, 243s);
  auto child = Context::withCancel(ctx);
  EXPECT_FALSE(ctx->done());
  clock->advance(242s);
  EXPECT_FALSE(child->done());
  // 242s + 1s lands exactly on the 243s deadline, which already counts as exceeded. The child has
  // no timeout of its own and takes the parent's error.
  clock->advance(1s);
  EXPECT_TRUE(ctx->err().is(ErrDeadlineExceeded));
  EXPECT_TRUE(child->err().is(ErrDeadlineExceeded));
}

TEST(Context, CancelRunsCallbacksOnceAndChildrenFollow) {
  auto root = Context::background();
  auto ctx = Context::withCancel(root);
  auto child = Context::withCancel(ctx);
  int calls = 0;
  ctx->onCancel([&] { ++calls; });
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child->err().is(ErrCanceled));
  int late = 0;
  ctx->onCancel([&] { ++late; });
  // A callback registered after the cancel runs before onCancel returns.
  EXPECT_EQ(late, 1);
}

TEST(Context, SleepIsCutShortByCancel) {
  auto clock = std::make_shared<ManualClock>();
  auto ctx = Context::withCancel(backgroundOn(clock));
  // Starts as true, so the false checked below can only have come from sleep().
  bool slept = true;
  std::thread t([&] { slept = ctx->sleep(100s); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  ctx->cancel();
  t.join();
  EXPECT_FALSE(slept);
}

TEST(Channel, BoundedSendRecvClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.recv(), 1);
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), 2);  // drained after close
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, RecvWithDeadlineOnManualClock) {
  auto clock = std::make_shared<ManualClock>();
  Channel<int> ch(1, clock);
  std::optional<int> got = 42;
  // The deadline is computed on this thread. Were the clock advanced first, it would become 10s
  // and never be reached, hence the wait for a sleeper below.
  std::thread t([&] { got = ch.recvUntil(clock->now() + 5s); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(5s);
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, RecvWithContextEndsOnCancel) {
  Channel<int> ch(1);
  auto ctx = Context::withCancel(Context::background());
  // The cancel may come before recv() starts or while it blocks; both orders must give nullopt.
  std::thread t([&] { ctx->cancel(); });
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  t.join();
}

TEST(Channel, NoRoomPassesOnlyToAWaitingReceiver) {
  auto clock = std::make_shared<ManualClock>();
  auto ch = Channel<int>::withNoRoom(clock);
  EXPECT_FALSE(ch->trySend(1));  // nobody waits
  std::optional<int> got;
  std::thread t([&] { got = ch->recvUntil(clock->now() + 5s); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_TRUE(ch->trySend(2));
  EXPECT_FALSE(ch->trySend(3));  // the one waiting receiver is served already
  t.join();
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(ch->trySend(4));

  // A waiting send completes once a receiver comes.
  std::thread s([&] { EXPECT_TRUE(ch->send(5)); });
  // The clock stands still here, so the 5s deadline cannot pass and the receive lasts until the
  // sender hands over 5, whichever thread arrives first.
  EXPECT_EQ(ch->recvUntil(clock->now() + 5s), 5);
  s.join();
  ch->close();
  EXPECT_FALSE(ch->send(6));
}

TEST(Event, FiresOnce) {
  Event ev;
  EXPECT_TRUE(ev.fire());
  EXPECT_FALSE(ev.fire());
  // With no deadline this would hang if an event already fired did not satisfy a later wait.
  EXPECT_TRUE(ev.waitUntil(kNoDeadline));
}

}  // namespace
}  // namespace qv
