// payloadQueue, pendingQueue and reassemblyQueue on their own.
#include <gtest/gtest.h>

#include "sctp/socket/engine_errors.hpp"
#include "sctp/rx/payload_queue.hpp"
#include "sctp/tx/pending_queue.hpp"
#include "sctp/rx/reassembly_queue.hpp"

namespace qv::sctp {
namespace {

// Drives the three queues directly with hand-made chunks, without an association around them. By
// default a chunk is a complete ordered message, and its payload repeats the low byte of its TSN,
// so the bytes that come out tell which chunks they came from. The payload queue is checked for
// gaps, duplicates and byte counts, the pending queue for the order in which fragments leave, and
// the reassembly queue for delivery order and for skipping ahead. Byte counts are compared after
// many steps because each queue keeps its own total.
payloadDataPtr chunk(uint32_t tsn, size_t len = 10, uint16_t ssn = 0, bool b = true, bool e = true,
                     bool unordered = false, uint16_t si = 0) {
  auto c = std::make_shared<chunkPayloadData>();
  c->tsn = tsn;
  c->userData = SharedBytes(Bytes(len, static_cast<uint8_t>(tsn)));
  c->streamSequenceNumber = ssn;
  c->beginningFragment = b;
  c->endingFragment = e;
  c->unordered = unordered;
  c->streamIdentifier = si;
  c->payloadType = PayloadTypeWebRTCBinary;
  return c;
}

TEST(PayloadQueue, GapBlocksAndOrder) {
  struct Case {
    uint32_t cum;
    std::vector<uint32_t> tsns;
    std::string want;
  } cases[] = {
      {10, {}, "cumTSN=10"},
      {10, {12, 13, 15}, "cumTSN=10,2-3,5-5"},
      {10, {15, 12, 13}, "cumTSN=10,2-3,5-5"},
      {4294967294u, {0, 1, 3}, "cumTSN=4294967294,2-3,5-5"},  // across the wrap
  };
  for (const auto& c : cases) {
    payloadQueue q;
    for (auto t : c.tsns) EXPECT_TRUE(q.push(chunk(t), c.cum));
    // Blocks are offsets from the cumulative TSN: with 10, TSNs 12 and 13 print as 2-3 and 15 as
    // 5-5. After 4294967294, TSN 0 is also offset 2.
    EXPECT_EQ(q.getGapAckBlocksString(c.cum), c.want);
    EXPECT_EQ(q.size(), c.tsns.size());
    EXPECT_EQ(q.getNumBytes(), 10 * c.tsns.size());
  }
}

TEST(PayloadQueue, PushPopAndDuplicates) {
  payloadQueue q;
  EXPECT_TRUE(q.canPush(*chunk(11), 10, 8000));
  EXPECT_FALSE(q.canPush(*chunk(10), 10, 8000));    // not after the cumulative TSN
  // 8010 is exactly 8000 past the cumulative TSN, and that offset is already outside.
  EXPECT_FALSE(q.canPush(*chunk(8010), 10, 8000));  // beyond the window
  EXPECT_TRUE(q.push(chunk(12), 10));
  EXPECT_FALSE(q.canPush(*chunk(12), 10, 8000));  // present
  EXPECT_FALSE(q.push(chunk(12), 10));
  EXPECT_FALSE(q.push(chunk(9), 10));
  // Only refused pushes are recorded, in the order they came. The canPush calls above leave no
  // trace, and reading the list empties it.
  EXPECT_EQ(q.popDuplicates(), (std::vector<uint32_t>{12, 9}));
  EXPECT_TRUE(q.popDuplicates().empty());
  EXPECT_EQ(q.pop(11), nullptr);  // only the lowest pops
  EXPECT_TRUE(q.push(chunk(11), 10));
  // The last TSN is the highest one held, not the latest pushed, which was 11.
  EXPECT_EQ(*q.getLastTSNReceived(), 12u);
  ASSERT_NE(q.pop(11), nullptr);
  ASSERT_NE(q.pop(12), nullptr);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.getNumBytes(), 0u);
}

TEST(PayloadQueue, MarkAsAckedReleasesBytes) {
  payloadQueue q;
  for (uint32_t t = 100; t < 105; ++t) q.pushNoCheck(chunk(t, 100));
  EXPECT_EQ(q.getNumBytes(), 500u);
  // The return value is the number of bytes this acknowledgement released.
  EXPECT_EQ(q.markAsAcked(102), 100u);
  EXPECT_EQ(q.getNumBytes(), 400u);
  EXPECT_TRUE(q.get(102)->acked);
  EXPECT_TRUE(q.get(102)->userData.empty());
  EXPECT_EQ(q.size(), 5u);  // stays until the cumulative ack covers it
  q.markAllToRetrasmit();
  EXPECT_TRUE(q.get(101)->retransmit);
  EXPECT_FALSE(q.get(102)->retransmit);
}

TEST(PendingQueue, FragmentsOfOneMessageStayTogether) {
  pendingQueue q;
  // All three share TSN 0, so the queue has to tell them apart by pointer, which is also what peek
  // and pop exchange.
  auto o1 = chunk(0, 10, 0, true, false), o2 = chunk(0, 10, 0, false, false), o3 = chunk(0, 10, 0, false, true);
  q.push(o1);
  q.push(o2);
  q.push(o3);
  ASSERT_EQ(q.peek(), o1.get());
  // pop returns an Error that is false on success.
  ASSERT_FALSE(q.pop(o1.get()));
  // An unordered message arrives while the ordered one is half taken.
  auto u = chunk(0, 10, 0, true, true, true);
  q.push(u);
  EXPECT_EQ(q.peek(), o2.get());
  ASSERT_FALSE(q.pop(o2.get()));
  EXPECT_EQ(q.peek(), o3.get());
  ASSERT_FALSE(q.pop(o3.get()));
  EXPECT_EQ(q.peek(), u.get());  // unordered first once nothing is selected
  // Only the chunk that peek offers may be popped. Here that is u, so o1 is refused and the queue
  // stays as it was.
  EXPECT_TRUE(q.pop(o1.get()).is(ErrUnexpectedChuckPoppedUnordered));
  ASSERT_FALSE(q.pop(u.get()));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.getNumBytes(), 0u);
  auto mid = chunk(0, 10, 0, false, true);
  q.push(mid);
  // With no message selected, the next chunk has to begin one, and this fragment does not.
  EXPECT_TRUE(q.pop(mid.get()).is(ErrUnexpectedQState));
}

struct ReadResult {
  std::string data;
  reassemblyRead::Status status;
};
ReadResult readOne(reassemblyQueue& q, size_t bufSize = 100000) {
  Bytes buf(bufSize);
  auto r = q.read(buf);
  ReadResult out;
  out.status = r.status;
  // Each byte becomes its last decimal digit, so a payload from TSN 12 reads as 2 and one from TSN
  // 20 as 0.
  for (size_t i = 0; i < r.n; ++i) out.data += static_cast<char>('0' + buf[i] % 10);
  return out;
}

TEST(ReassemblyQueue, OrderedMessagesWaitForTheirTurn) {
  reassemblyQueue q(0);
  // push reports that a message became complete, not that it can be read: SSN 1 still waits for
  // SSN 0.
  EXPECT_TRUE(q.push(chunk(2, 1, 1)));  // ssn 1 first
  EXPECT_FALSE(q.isReadable());
  EXPECT_TRUE(q.push(chunk(1, 1, 0)));
  EXPECT_EQ(readOne(q).data, "1");
  EXPECT_EQ(readOne(q).data, "2");
  EXPECT_EQ(readOne(q).status, reassemblyRead::Status::nothing);
  // A chunk before nextSSN is ignored and not counted.
  EXPECT_FALSE(q.push(chunk(3, 5, 0)));
  EXPECT_EQ(q.getNumBytes(), 0u);
  // A duplicate fragment is ignored.
  EXPECT_FALSE(q.push(chunk(4, 5, 2, true, false)));
  EXPECT_FALSE(q.push(chunk(4, 5, 2, true, false)));
  // The fragment is counted once, so the repeated push added nothing to its 5 bytes.
  EXPECT_EQ(q.getNumBytes(), 5u);
  // Chunks of another stream are refused.
  EXPECT_FALSE(q.push(chunk(9, 5, 2, true, true, false, 7)));
}

TEST(ReassemblyQueue, UnorderedFragmentsAndPriority) {
  reassemblyQueue q(0);
  EXPECT_TRUE(q.push(chunk(20, 1, 0)));  // a complete ordered message
  EXPECT_FALSE(q.push(chunk(10, 1, 0, true, false, true)));
  EXPECT_FALSE(q.push(chunk(12, 1, 0, false, true, true)));
  // TSN 11 closes the hole between the first fragment, 10, and the last, 12, so only this push
  // completes the message.
  EXPECT_TRUE(q.push(chunk(11, 1, 0, false, false, true)));
  EXPECT_EQ(readOne(q).data, "012");  // unordered first, TSN order
  EXPECT_EQ(readOne(q).data, "0");
}

TEST(ReassemblyQueue, ShortBufferLosesTheMessage) {
  reassemblyQueue q(0);
  q.push(chunk(1, 10, 0));
  q.push(chunk(2, 3, 1));
  auto r = readOne(q, 4);
  EXPECT_EQ(r.status, reassemblyRead::Status::shortBuffer);
  // The message that did not fit is gone and its turn is used up, otherwise SSN 1 could not be
  // read now.
  EXPECT_EQ(readOne(q).data, "222");
  EXPECT_EQ(q.getNumBytes(), 0u);
}

TEST(ReassemblyQueue, ForwardTSNOnOrderedStream) {
  reassemblyQueue q(0);
  // Bring nextSSN to 3.
  for (uint16_t s = 0; s < 3; ++s) {
    q.push(chunk(1 + s, 1, s));
    readOne(q);
  }
  ASSERT_EQ(q.nextSSN(), 3);
  q.push(chunk(10, 4, 3, true, false));  // incomplete set 3
  q.push(chunk(20, 2, 4));               // complete set 4
  // Skipping to SSN 5 drops the unfinished set 3 with its 4 bytes but keeps the complete set 4,
  // and the next expected SSN becomes 6.
  q.forwardTSNForOrdered(5);
  EXPECT_EQ(q.nextSSN(), 6);
  EXPECT_EQ(q.getNumBytes(), 2u);
  EXPECT_EQ(readOne(q).data, "00");
  // Reading the kept set 4, which lies behind the expected SSN, must not move that number.
  EXPECT_EQ(q.nextSSN(), 6);
}

TEST(ReassemblyQueue, ForwardTSNOnUnorderedFragments) {
  reassemblyQueue q(0);
  q.push(chunk(10, 3, 0, true, false, true));
  q.push(chunk(30, 3, 0, true, false, true));
  // Fragments up to TSN 20 are dropped, so the one at 10 goes and the 3 bytes at 30 stay.
  q.forwardTSNForUnordered(20);
  EXPECT_EQ(q.getNumBytes(), 3u);
}

}  // namespace
}  // namespace qv::sctp
