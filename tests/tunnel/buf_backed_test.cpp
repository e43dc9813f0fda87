/*
 * Checks an adapter that turns a stream of whole messages into a byte stream with reads of any
 * size. The fake stream queues messages, refuses buffers that are too small and counts the reads
 * it gets. The retry tests run the reader on its own thread against a manual clock, so a retry
 * happens only when the test moves time on, and each joins that thread before using the final
 * result.
 */
#include "tunnel/buf_backed.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "fakes.hpp"

namespace qv::tunnel {
namespace {

using namespace testing;

// A message stream like an SCTP stream: one read returns one whole message,
// and a buffer too small for it is refused with ErrShortBuffer.
class MessageStream final : public Conn {
 public:
  void push(std::string m, int shortRefusals = 0) {
    std::lock_guard lk(mu_);
    q_.push_back({std::move(m), shortRefusals});
    cv_.notify_all();
  }
  Result<size_t> read(std::span<uint8_t> b) override {
    std::unique_lock lk(mu_);
    // Sleeps until there is a message or the stream is closed. Close wins: messages still queued
    // are then no longer delivered.
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return fail(ErrClosed);
    auto& m = q_.front();
    reads_++;
    // A refused message stays at the front, so the next read meets it again. Planned refusals
    // apply even to a large enough buffer: with refusals at 1, the first read fails and the second
    // delivers.
    if (m.refusals > 0 || b.size() < m.text.size()) {
      if (m.refusals > 0) m.refusals--;
      return fail(ErrShortBuffer);
    }
    std::copy(m.text.begin(), m.text.end(), b.begin());
    // m refers to the queue's front, so the size is taken before pop_front() destroys the message.
    size_t n = m.text.size();
    q_.pop_front();
    return n;
  }
  Result<size_t> write(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu_);
    written_.push_back(textOf(b));
    return b.size();
  }
  Error close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return {"sctp", "local"}; }
  Addr remoteAddr() const override { return {"sctp", "remote"}; }
  int reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  std::vector<std::string> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  struct Msg {
    std::string text;
    int refusals;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> q_;
  std::vector<std::string> written_;
  bool closed_ = false;
  int reads_ = 0;
};

TEST(BufferBacked, MessagesReadAsAByteStream) {
  auto s = std::make_shared<MessageStream>();
  BufferBackedIOReadWriteCloser b(s);
  s->push("first message|");
  s->push(std::string(5000, 'x'));
  std::string got;
  uint8_t buf[7];
  // Stops at exactly 5014 bytes: the stream is then empty but still open, and one more read would
  // block for good.
  while (got.size() < 14 + 5000) {
    auto n = b.read(buf);
    ASSERT_TRUE(n);
    got += textOf({buf, *n});
  }
  EXPECT_EQ(got, "first message|" + std::string(5000, 'x'));
  EXPECT_EQ(s->reads(), 2);  // one underlying read per message
  ASSERT_TRUE(b.write(bytesOf("one write")));
  ASSERT_TRUE(b.write(bytesOf("one message")));
  EXPECT_EQ(s->written(), (std::vector<std::string>{"one write", "one message"}));
}

TEST(BufferBacked, ShortBufferRefusalIsRetriedAfterTenMilliseconds) {
  auto clock = std::make_shared<ManualClock>();
  auto s = std::make_shared<MessageStream>();
  BufferBackedIOReadWriteCloser b(s, clock);
  s->push("arrives on the second try", 1);
  std::optional<Result<size_t>> got;
  uint8_t buf[64];
  std::thread t([&] { got = b.read(buf); });
  // Time may move only once the reader is asleep; otherwise its 10 ms would start from a later
  // clock reading and the 9 + 1 steps would not end it.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::milliseconds(9));
  // Real time for the reader to wake wrongly at 9 ms, if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.has_value());
  clock->advance(std::chrono::milliseconds(1));
  t.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(textOf({buf, **got}), "arrives on the second try");
}

TEST(BufferBacked, MessageLargerThanTheBufferRetriesUntilClose) {
  auto clock = std::make_shared<ManualClock>();
  auto s = std::make_shared<MessageStream>();
  auto b = std::make_shared<BufferBackedIOReadWriteCloser>(s, clock);
  // One byte more than the adapter's buffer holds, so the fake refuses it on every try.
  s->push(std::string(BufferBackedIOReadWriteCloser::kBufferSize + 1, 'b'));
  std::optional<Result<size_t>> got;
  std::thread t([&] {
    uint8_t buf[100];
    got = b->read(buf);
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(got.has_value());
  // The clock is not advanced again, so close() itself has to end the reader's wait, or the join
  // would hang.
  b->close();
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().is(ErrClosed));
}

}  // namespace
}  // namespace qv::tunnel
