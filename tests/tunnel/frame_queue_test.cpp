#include "tunnel/frame_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"
#include "tunnel/frame.hpp"

namespace qv::tunnel {
namespace {

using testing::bytesOf;
using testing::textOf;
using Status = FrameQueue::Status;

class FrameQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TimePoint now() { return clock->now(); }
};

TEST_F(FrameQueueTest, TakeAllHandsOverEveryFrameAsWireBytesInOrder) {
  FrameQueue q(1024, clock);
  for (auto p : {"first", "", "PONG", "third frame"}) ASSERT_EQ(q.push(bytesOf(p), now()), Status::Ok);
  EXPECT_EQ(q.frames(), 4u);
  FrameBytes out = {'x'};  // appended to, not replaced
  ASSERT_EQ(q.takeAll(out, now()), Status::Ok);
  FrameBytes want = {'x'};
  for (auto p : {"first", "", "PONG", "third frame"}) appendFrame(want, bytesOf(p));
  EXPECT_EQ(out, want);
  EXPECT_EQ(q.frames(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.takeAll(out, now()), Status::Timeout);
}

// A writer's empty buffer and the queue's storage trade places, round after
// round, and every frame still comes out once, whole and in order.
TEST_F(FrameQueueTest, TakeAllIntoAnEmptyBufferTradesStorageWithTheQueue) {
  FrameQueue q(4096, clock);
  FrameBytes out;
  out.reserve(100);
  int next = 0;
  for (int round = 0; round < 5; round++) {
    FrameBytes want;
    for (int i = 0; i < 3 + round * 20; i++) {
      std::string p = "frame " + std::to_string(next++);
      ASSERT_EQ(q.push(bytesOf(p), now()), Status::Ok);
      appendFrame(want, bytesOf(p));
    }
    const size_t writersRoom = out.capacity();
    out.clear();
    ASSERT_EQ(q.takeAll(out, now()), Status::Ok);
    EXPECT_EQ(out, want) << "round " << round;
    EXPECT_EQ(q.capacity(), writersRoom) << "round " << round;
    EXPECT_EQ(q.bytes(), 0u);
  }
}

TEST_F(FrameQueueTest, PopCopiesOneFrameAndLosesOnlyOneThatDoesNotFit) {
  FrameQueue q(1024, clock);
  for (auto p : {"a frame of twenty b", "short", "another one"}) ASSERT_EQ(q.push(bytesOf(p), now()), Status::Ok);
  uint8_t small[8], big[64];
  size_t n = 0;
  EXPECT_EQ(q.pop(small, n, now()), Status::ShortBuffer);
  EXPECT_EQ(n, 19u);
  ASSERT_EQ(q.pop(small, n, now()), Status::Ok);
  EXPECT_EQ(textOf({small, n}), "short");
  ASSERT_EQ(q.pop(big, n, now()), Status::Ok);
  EXPECT_EQ(textOf({big, n}), "another one");
  EXPECT_EQ(q.pop(big, n, now()), Status::Timeout);
}

// popMany takes what fits, back to back; what does not fit waits for the
// next call, except a first frame, which is lost as with pop.
TEST_F(FrameQueueTest, PopManyTakesTheFramesThatFitAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::vector<const char*> queued;
    size_t bufSize, maxEach;
    Status want;
    std::vector<std::string> got;  // the frames handed over (the lost one: its length)
    size_t left;                   // frames still queued
  };
  const Case cases[] = {
      {"everything", {"one", "", "three"}, 64, 64, Status::Ok, {"one", "", "three"}, 0},
      {"buffer full", {"12345", "6789", "abc"}, 10, 64, Status::Ok, {"12345", "6789"}, 1},
      {"too long after others", {"ok", "far too long", "x"}, 64, 8, Status::Ok, {"ok"}, 2},
      {"first too long", {"far too long", "x"}, 64, 8, Status::ShortBuffer, {"12"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q(1024, clock);
    for (auto p : c.queued) ASSERT_EQ(q.push(bytesOf(p), now()), Status::Ok);
    std::vector<uint8_t> buf(c.bufSize);
    std::vector<size_t> sizes = {99};  // replaced, not appended to
    ASSERT_EQ(q.popMany(buf, c.maxEach, sizes, now()), c.want);
    std::vector<std::string> got;
    size_t at = 0;
    for (size_t n : sizes) {
      got.push_back(c.want == Status::Ok ? textOf({buf.data() + at, n}) : std::to_string(n));
      at += n;
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(q.frames(), c.left);
  }
  FrameQueue empty(1024, clock);
  std::vector<uint8_t> buf(16);
  std::vector<size_t> sizes;
  EXPECT_EQ(empty.popMany(buf, 16, sizes, now()), Status::Timeout);
  EXPECT_TRUE(sizes.empty());
  empty.close();
  EXPECT_EQ(empty.popMany(buf, 16, sizes, now()), Status::Closed);
}

TEST_F(FrameQueueTest, BudgetBoundsWhatWaitsButAnEmptyQueueTakesAnyFrame) {
  FrameQueue q(100, clock);
  std::string largest(kMaxFramePayload, 'L');
  ASSERT_EQ(q.push(bytesOf(largest), now()), Status::Ok);  // over budget, but the queue was empty
  EXPECT_EQ(q.push(bytesOf("x"), now()), Status::Timeout);
  std::string tooLong(kMaxFramePayload + 1, 'T');
  EXPECT_EQ(q.push(bytesOf(tooLong), now()), Status::ShortBuffer);
  FrameBytes out;
  ASSERT_EQ(q.takeAll(out, now()), Status::Ok);
  EXPECT_EQ(out.size(), kFrameHeader + kMaxFramePayload);

  std::string fifty(48, 'f');  // 50 bytes on the wire
  ASSERT_EQ(q.push(bytesOf(fifty), now()), Status::Ok);
  ASSERT_EQ(q.push(bytesOf(fifty), now()), Status::Ok);
  EXPECT_EQ(q.push(bytesOf(""), now()), Status::Timeout);
  EXPECT_EQ(q.bytes(), 100u);
}

TEST_F(FrameQueueTest, TrimGivesTheStorageBackOnlyWhenNothingWaits) {
  FrameQueue q(256 * 1024, clock);
  std::string big(60000, 'b');
  for (int i = 0; i < 4; i++) ASSERT_EQ(q.push(bytesOf(big), now()), Status::Ok);
  const size_t grown = q.capacity();
  EXPECT_GE(grown, 4 * (kFrameHeader + big.size()));
  q.trim();  // frames wait: nothing changes
  EXPECT_EQ(q.capacity(), grown);
  EXPECT_EQ(q.frames(), 4u);
  FrameBytes out = {'x'};  // copied out: the queue keeps its storage
  ASSERT_EQ(q.takeAll(out, now()), Status::Ok);
  EXPECT_EQ(q.capacity(), grown);  // a drained queue keeps what it grew to
  q.trim();
  EXPECT_EQ(q.capacity(), 0u);
  // It grows again for the next frames, which come out whole.
  ASSERT_EQ(q.push(bytesOf("after"), now()), Status::Ok);
  size_t n = 0;
  uint8_t buf[16];
  ASSERT_EQ(q.pop(buf, n, now()), Status::Ok);
  EXPECT_EQ(textOf({buf, n}), "after");
}

TEST_F(FrameQueueTest, TryPushAllQueuesAWholeBatchOrNothingAndNeverWaits) {
  FrameQueue q(30, clock);
  const std::span<const uint8_t> two[] = {bytesOf("12345678"), bytesOf("abcdefgh")};  // 10 wire bytes each
  ASSERT_EQ(q.tryPushAll(two), Status::Ok);
  EXPECT_EQ(q.tryPushAll(two), Status::Timeout);  // 20 more do not fit: none goes in
  EXPECT_EQ(q.frames(), 2u);
  FrameBytes out;
  ASSERT_EQ(q.takeAll(out, now()), Status::Ok);
  EXPECT_EQ(out.size(), 20u);
  // An empty queue takes one frame of any size, as push does, but not two.
  std::string large(100, 'L');
  const std::span<const uint8_t> one[] = {bytesOf(large)};
  const std::span<const uint8_t> pair[] = {bytesOf("x"), bytesOf(large)};
  EXPECT_EQ(q.tryPushAll(pair), Status::Timeout);
  EXPECT_EQ(q.tryPushAll(one), Status::Ok);
  std::string tooLong(kMaxFramePayload + 1, 'T');
  const std::span<const uint8_t> bad[] = {bytesOf(tooLong)};
  EXPECT_EQ(q.tryPushAll(bad), Status::ShortBuffer);
  q.close();
  EXPECT_EQ(q.tryPushAll(two), Status::Closed);
}

TEST_F(FrameQueueTest, PushAllQueuesInOrderAndWaitsForRoomPartWay) {
  // Twelve frames of 10 wire bytes through a 30-byte queue: the producer
  // fills it, lets the consumer at it, and goes on as room comes back.
  FrameQueue q(30, clock);
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back("frame-" + std::to_string(10 + i));
  std::vector<std::span<const uint8_t>> spans;
  for (auto& t : texts) spans.push_back(bytesOf(t));
  std::optional<Status> got;
  size_t done = 0;
  std::thread p([&] { got = q.pushAll(spans, done, kNoDeadline); });
  uint8_t buf[16];
  for (auto& t : texts) {
    size_t n = 0;
    ASSERT_EQ(q.pop(buf, n, kNoDeadline), Status::Ok);
    EXPECT_EQ(textOf({buf, n}), t);
  }
  p.join();
  EXPECT_EQ(got, Status::Ok);
  EXPECT_EQ(done, texts.size());

  // A closed queue stops it, saying how many went in.
  FrameQueue full(30, clock);
  std::thread p2([&] { got = full.pushAll(spans, done, kNoDeadline); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  full.close();
  p2.join();
  EXPECT_EQ(got, Status::Closed);
  EXPECT_EQ(done, full.frames());
}

TEST_F(FrameQueueTest, FullQueueWaitsForRoomUntilItsDeadline) {
  FrameQueue q(10, clock);
  ASSERT_EQ(q.push(bytesOf("12345678"), now()), Status::Ok);
  // A producer that waits gets in once the consumer takes the frames.
  std::optional<Status> got;
  std::thread p([&] { got = q.push(bytesOf("next"), now() + std::chrono::seconds(5)); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  FrameBytes out;
  ASSERT_EQ(q.takeAll(out, now()), Status::Ok);
  p.join();
  EXPECT_EQ(got, Status::Ok);
  // One that waits in vain gives up at its deadline.
  std::thread p2([&] { got = q.push(bytesOf("later"), now() + std::chrono::seconds(5)); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(5));
  p2.join();
  EXPECT_EQ(got, Status::Timeout);
}

TEST_F(FrameQueueTest, CloseAndAbortEndEveryWait) {
  struct Case {
    const char* name;
    bool dropQueued;
    Status producer, consumerAfter;
  } cases[] = {
      {"close keeps queued frames", false, Status::Closed, Status::Ok},
      {"close drops queued frames", true, Status::Closed, Status::Closed},
  };
  for (auto& c : cases) {
    FrameQueue q(4, clock);
    ASSERT_EQ(q.push(bytesOf("queued"), now()), Status::Ok);
    std::optional<Status> got;
    std::thread p([&] { got = q.push(bytesOf("waits"), kNoDeadline); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.close(c.dropQueued);
    p.join();
    EXPECT_EQ(got, c.producer) << c.name;
    uint8_t buf[16];
    size_t n = 0;
    EXPECT_EQ(q.pop(buf, n, kNoDeadline), c.consumerAfter) << c.name;
    EXPECT_EQ(q.push(bytesOf("after"), now()), Status::Closed) << c.name;
  }

  // A raised abort flag ends a producer's wait once the queue is kicked.
  FrameQueue q(4, clock);
  ASSERT_EQ(q.push(bytesOf("queued"), now()), Status::Ok);
  std::atomic<bool> abort{false};
  std::optional<Status> got;
  std::thread p([&] { got = q.push(bytesOf("waits"), kNoDeadline, &abort); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  abort = true;
  q.kick();
  p.join();
  EXPECT_EQ(got, Status::Aborted);

  // A consumer waiting on an empty queue ends on close.
  FrameQueue e(4, clock);
  std::optional<Status> popped;
  std::thread c([&] {
    uint8_t buf[4];
    size_t n = 0;
    popped = e.pop(buf, n, kNoDeadline);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  e.close();
  c.join();
  EXPECT_EQ(popped, Status::Closed);
}

TEST_F(FrameQueueTest, ManyProducersOneConsumerLoseAndReorderNothingPerProducer) {
  // Frames of each producer arrive in its order, all of them, through a
  // queue far smaller than what passes.
  FrameQueue q(256, clock);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        uint8_t f[5] = {static_cast<uint8_t>(p), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0};
        ASSERT_EQ(q.push(std::span<const uint8_t>(f, 3 + (i % 3)), kNoDeadline), Status::Ok);
      }
    });
  int next[kProducers] = {};
  uint8_t buf[8];
  for (int got = 0; got < kProducers * kEach; ++got) {
    size_t n = 0;
    ASSERT_EQ(q.pop(buf, n, kNoDeadline), Status::Ok);
    int p = buf[0], i = (buf[1] << 8) | buf[2];
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ASSERT_EQ(n, size_t(3 + (i % 3)));
    next[p]++;
  }
  for (auto& t : ps) t.join();
}

}  // namespace
}  // namespace qv::tunnel
