// The retransmission queue on its own: what SACKs acknowledge (gaps,
// duplicates, stale and impossible ones), fast retransmission after three
// miss indications, the T3-rtx marks, and the FORWARD TSN point over
// chunks given up on.
#include <gtest/gtest.h>

#include <functional>

#include "sctp/socket/engine_errors.hpp"
#include "sctp/tx/retransmission_queue.hpp"

namespace qv::sctp {
namespace {

constexpr uint32_t kMtu = 1228;
using Outcome = RetransmissionQueue::SackOutcome;
using PerStream = std::vector<std::pair<StreamId, uint64_t>>;

// Sends `n` chunks of `len` bytes from `first` on, as the association does:
// TSNs in sequence, sent once.
struct Sender {
  explicit Sender(uint32_t first) : q(Tsn(first)), next(first) {}

  payloadDataPtr send(size_t len, uint16_t stream = 1, uint16_t ssn = 0, bool unordered = false) {
    auto c = std::make_shared<chunkPayloadData>();
    c->tsn = next++;
    c->streamIdentifier = stream;
    c->streamSequenceNumber = ssn;
    c->unordered = unordered;
    c->beginningFragment = c->endingFragment = true;
    c->setAllInflight();
    c->userData = SharedBytes(Bytes(len, 7));
    c->nSent = 1;
    c->since = TimePoint(std::chrono::milliseconds(c->tsn));
    q.add(c);
    sent.push_back(c);
    return c;
  }
  void sendMany(int n, size_t len) {
    for (int i = 0; i < n; ++i) send(len);
  }
  Error sack(uint32_t cum, std::vector<gapAckBlock> gaps = {}) {
    chunkSelectiveAck s;
    s.cumulativeTSNAck = cum;
    s.gapAckBlocks = std::move(gaps);
    return q.handleSack(s, Tsn(next), out);
  }

  RetransmissionQueue q;
  uint32_t next;
  std::vector<payloadDataPtr> sent;
  Outcome out;
};

const RetransmissionQueue::ResendHook kNoHook = [](chunkPayloadData&) {};

std::vector<uint32_t> tsns(const std::vector<payloadDataPtr>& cs) {
  std::vector<uint32_t> v;
  for (auto& c : cs) v.push_back(c->tsn);
  return v;
}

TEST(RetransmissionQueue, SackAcknowledgesCumulativelyAndInGaps) {
  // Ten chunks of 100 bytes, TSN 100 to 109; the first five on stream 1,
  // the rest on stream 2.
  struct Case {
    const char* name;
    uint32_t cum;
    std::vector<gapAckBlock> gaps;
    uint32_t ackPoint;      // after the SACK
    size_t held;            // chunks still in the queue
    size_t outstanding;     // bytes not acknowledged
    uint32_t htna;
    PerStream bytes;
    bool firstAcked;
  } cases[] = {
      {"nothing new", 99, {}, 99, 10, 1000, 99, {}, false},
      {"cumulative", 102, {}, 102, 7, 700, 102, {{StreamId(1), 300}}, true},
      {"gap only", 99, {{3, 4}}, 99, 10, 800, 103, {{StreamId(1), 200}}, false},
      {"cumulative and two gaps", 101, {{2, 2}, {5, 6}}, 101, 8, 500, 107,
       {{StreamId(1), 300}, {StreamId(2), 200}}, true},
      {"everything", 109, {}, 109, 0, 0, 109, {{StreamId(1), 500}, {StreamId(2), 500}}, true},
  };
  for (const auto& c : cases) {
    Sender s(100);
    for (int i = 0; i < 10; ++i) s.send(100, i < 5 ? 1 : 2);
    ASSERT_FALSE(s.sack(c.cum, c.gaps)) << c.name;
    EXPECT_FALSE(s.out.stale) << c.name;
    EXPECT_EQ(s.q.cumulativeAckPoint(), Tsn(c.ackPoint)) << c.name;
    EXPECT_EQ(s.out.ackPointAdvanced, c.ackPoint != 99) << c.name;
    EXPECT_EQ(s.q.size(), c.held) << c.name;
    EXPECT_EQ(s.q.outstandingBytes(), c.outstanding) << c.name;
    EXPECT_EQ(s.out.htna, Tsn(c.htna)) << c.name;
    EXPECT_EQ(s.out.bytesPerStream, c.bytes) << c.name;
    EXPECT_EQ(s.out.totalBytes, 1000 - c.outstanding) << c.name;
    EXPECT_EQ(s.out.firstOutstandingAcked, c.firstAcked) << c.name;
  }
}

TEST(RetransmissionQueue, GapAcknowledgedChunksCountOnceAndLeaveWithTheCumulativeAck) {
  Sender s(100);
  s.sendMany(6, 100);
  ASSERT_FALSE(s.sack(99, {{2, 3}}));
  EXPECT_EQ(s.out.totalBytes, 200u);
  // The same SACK again, then one that repeats the gap and covers it:
  // nothing is counted twice, and the chunks acknowledged before neither
  // count nor stop T3-rtx when they leave.
  ASSERT_FALSE(s.sack(99, {{2, 3}}));
  EXPECT_EQ(s.out.totalBytes, 0u);
  EXPECT_FALSE(s.out.ackPointAdvanced);
  EXPECT_EQ(s.out.htna, Tsn(99));
  ASSERT_FALSE(s.sack(100, {{1, 2}}));
  EXPECT_EQ(s.out.totalBytes, 100u);  // TSN 100 only
  EXPECT_TRUE(s.out.firstOutstandingAcked);
  ASSERT_FALSE(s.sack(102));
  EXPECT_TRUE(s.out.ackPointAdvanced);
  EXPECT_EQ(s.out.totalBytes, 0u);
  EXPECT_FALSE(s.out.firstOutstandingAcked);
  EXPECT_EQ(s.q.size(), 3u);
  EXPECT_EQ(s.q.outstandingBytes(), 300u);
}

TEST(RetransmissionQueue, StaleAndImpossibleSacksChangeNothing) {
  struct Case {
    const char* name;
    uint32_t cum;
    std::vector<gapAckBlock> gaps;
    const ErrorKind* err;  // null: a stale SACK, ignored
    std::string detail;
  } cases[] = {
      {"below the ack point", 101, {}, nullptr, ""},
      {"a TSN never sent", 110, {}, &ErrInflightQueueTSNPop, "110"},
      {"a gap beyond what was sent", 104, {{2, 9}}, &ErrTSNRequestNotExist, "110"},
      {"a gap at offset 0", 103, {{0, 1}}, &ErrTSNRequestNotExist, "103"},
      {"a good gap, then a bad one", 103, {{2, 2}, {7, 7}}, &ErrTSNRequestNotExist, "110"},
  };
  for (const auto& c : cases) {
    Sender s(100);
    s.sendMany(10, 100);  // 100 .. 109
    ASSERT_FALSE(s.sack(102));
    auto err = s.sack(c.cum, c.gaps);
    if (c.err) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.is(*c.err)) << c.name;
      EXPECT_EQ(err.message(), std::string(c.err->text) + ": " + c.detail) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
      EXPECT_TRUE(s.out.stale) << c.name;
    }
    EXPECT_EQ(s.q.cumulativeAckPoint(), Tsn(102)) << c.name;
    EXPECT_EQ(s.q.size(), 7u) << c.name;
    EXPECT_EQ(s.q.outstandingBytes(), 700u) << c.name;
  }
}

TEST(RetransmissionQueue, RttSamplesComeOnlyFromChunksSentOnce) {
  Sender s(100);
  s.sendMany(4, 100);
  s.sent[0]->nSent = 2;  // retransmitted: ambiguous (Karn)
  ASSERT_FALSE(s.sack(100, {{2, 2}}));
  EXPECT_FALSE(s.out.cumulativeSample);
  ASSERT_EQ(s.out.gapSamples.size(), 1u);
  EXPECT_EQ(s.out.gapSamples[0], s.sent[2]->since);
  // The sample moved the measuring point past everything sent so far: the
  // cumulative ack of 101 gives none; a chunk sent later does.
  s.send(100);
  ASSERT_FALSE(s.sack(101));
  EXPECT_FALSE(s.out.cumulativeSample);
  ASSERT_FALSE(s.sack(104));
  ASSERT_TRUE(s.out.cumulativeSample);
  EXPECT_EQ(s.out.cumulativeSample->tsn, Tsn(104));
  EXPECT_EQ(s.out.cumulativeSample->sentAt, s.sent[4]->since);
}

// Once a chunk is retransmitted (or marked for it when T3-rtx expires), the
// chunks outstanding at that moment give no RTT sample however they are
// acknowledged: their acknowledgement may have waited for the timeout or
// for the retransmission that filled the hole below them.
TEST(RetransmissionQueue, NoRttSampleFromChunksOutstandingAcrossARetransmission) {
  struct Case {
    const char* name;
    std::function<void(Sender&)> retransmit;
  } cases[] = {
      {"T3-rtx expiry, before the marked chunk goes out", [](Sender& s) { s.q.markAllForRetransmit(); }},
      {"T3-rtx expiry and retransmission",
       [](Sender& s) {
         s.q.markAllForRetransmit();
         ASSERT_EQ(tsns(s.q.takeMarkedForRetransmit(100000, 100000, kNoHook)),
                   (std::vector<uint32_t>{100, 101, 102, 104, 105, 106}));
       }},
      {"fast retransmission",
       [](Sender& s) {
         for (int i = 0; i < 3; ++i) s.q.countMisses(Tsn(99), Tsn(103), false, false);
         s.q.requestFastRetransmit();
         ASSERT_EQ(tsns(s.q.takeFastRetransmit(kMtu, kNoHook)), (std::vector<uint32_t>{100, 101, 102}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s(100);
    s.sendMany(6, 100);  // 100 .. 105
    ASSERT_FALSE(s.sack(99, {{4, 4}}));  // 103: sampled, the measuring point moves to 106
    ASSERT_EQ(s.out.gapSamples.size(), 1u);
    s.send(100);  // 106, sent after that sample and before the retransmission
    c.retransmit(s);
    s.send(100);  // 107, sent after it
    // 104 gap-acked, 100 .. 102 and 106 cumulatively: all were outstanding.
    ASSERT_FALSE(s.sack(102, {{2, 2}, {4, 4}}));
    EXPECT_TRUE(s.out.gapSamples.empty());
    EXPECT_FALSE(s.out.cumulativeSample);
    ASSERT_FALSE(s.sack(106));
    EXPECT_FALSE(s.out.cumulativeSample);
    ASSERT_FALSE(s.sack(107));
    ASSERT_TRUE(s.out.cumulativeSample);
    EXPECT_EQ(s.out.cumulativeSample->tsn, Tsn(107));
  }
}

TEST(RetransmissionQueue, FastRetransmitAfterThreeMissIndications) {
  Sender s(100);
  s.sendMany(6, 100);  // 100 .. 105
  // Three SACKs report 100 missing, each newly acknowledging a TSN above it.
  const std::vector<gapAckBlock> reports[] = {{{2, 2}}, {{2, 3}}, {{2, 4}}};
  bool reached[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s.sack(99, reports[i]));
    reached[i] = s.q.countMisses(Tsn(99), s.out.htna, false, s.out.ackPointAdvanced);
  }
  EXPECT_FALSE(reached[0]);
  EXPECT_FALSE(reached[1]);
  EXPECT_TRUE(reached[2]);
  EXPECT_EQ(s.sent[0]->missIndicator, 3u);
  EXPECT_EQ(s.sent[1]->missIndicator, 0u);  // acknowledged by the first report
  EXPECT_EQ(s.sent[5]->missIndicator, 0u);  // above the HTNA: not missing yet

  EXPECT_TRUE(s.q.takeFastRetransmit(kMtu, kNoHook).empty()) << "nothing goes out until requested";
  s.q.requestFastRetransmit();
  std::vector<uint32_t> hooked;
  auto taken = s.q.takeFastRetransmit(kMtu, [&](chunkPayloadData& c) {
    EXPECT_EQ(c.nSent, 2u);
    hooked.push_back(c.tsn);
  });
  EXPECT_EQ(tsns(taken), std::vector<uint32_t>{100});
  EXPECT_EQ(hooked, std::vector<uint32_t>{100});
  EXPECT_TRUE(s.q.takeFastRetransmit(kMtu, kNoHook).empty()) << "one request, one packet";

  // Later reports neither count it again nor fast-retransmit it again: it
  // went out twice, only T3-rtx sends it now.
  ASSERT_FALSE(s.sack(99, {{2, 5}}));
  EXPECT_FALSE(s.q.countMisses(Tsn(99), s.out.htna, false, false));
  EXPECT_EQ(s.sent[0]->missIndicator, 3u);
  s.q.requestFastRetransmit();
  EXPECT_TRUE(s.q.takeFastRetransmit(kMtu, kNoHook).empty());
}

TEST(RetransmissionQueue, MissIndicationsInFastRecoveryOnlyWhenTheAckPointAdvances) {
  Sender s(100);
  s.sendMany(4, 100);
  ASSERT_FALSE(s.sack(99, {{3, 3}}));
  EXPECT_FALSE(s.q.countMisses(Tsn(99), s.out.htna, true, false));
  EXPECT_EQ(s.sent[0]->missIndicator, 0u);
  ASSERT_FALSE(s.sack(100, {{2, 2}}));
  // In recovery every chunk held counts, even above the HTNA.
  EXPECT_FALSE(s.q.countMisses(Tsn(100), s.out.htna, true, true));
  EXPECT_EQ(s.sent[1]->missIndicator, 1u);
  EXPECT_EQ(s.sent[2]->missIndicator, 0u);  // acknowledged
  EXPECT_EQ(s.sent[3]->missIndicator, 1u);
}

TEST(RetransmissionQueue, FastRetransmitFillsOnePacket) {
  Sender s(100);
  s.sendMany(4, 500);  // two fit in 1228 bytes: 12 + 2 * 516 <= 1228 < 12 + 3 * 516
  s.sendMany(3, 10);
  for (uint16_t off : {5, 6, 7}) {
    ASSERT_FALSE(s.sack(99, {{off, off}}));
    s.q.countMisses(Tsn(99), s.out.htna, false, false);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.sent[i]->missIndicator, 3u);
  s.q.requestFastRetransmit();
  EXPECT_EQ(tsns(s.q.takeFastRetransmit(kMtu, kNoHook)), (std::vector<uint32_t>{100, 101}));
}

TEST(RetransmissionQueue, T3MarksAllThatIsNeitherAcknowledgedNorGivenUp) {
  struct Case {
    const char* name;
    uint32_t cwnd, rwnd;
    std::vector<uint32_t> firstRound, secondRound;
  } cases[] = {
      {"all fit", 10000, 10000, {100, 101, 103}, {}},
      {"cwnd holds two", 250, 10000, {100, 101}, {103}},
      {"closed window: one probe", 10000, 50, {100}, {101, 103}},
  };
  for (const auto& c : cases) {
    Sender s(100);
    s.sendMany(5, 100);  // 100 .. 104
    ASSERT_FALSE(s.sack(99, {{3, 3}}));  // 102 acknowledged
    s.sent[4]->setAbandoned(true);       // 104 given up on
    EXPECT_TRUE(s.q.takeMarkedForRetransmit(c.cwnd, c.rwnd, kNoHook).empty()) << c.name;
    s.q.markAllForRetransmit();
    auto first = s.q.takeMarkedForRetransmit(c.cwnd, c.rwnd, kNoHook);
    EXPECT_EQ(tsns(first), c.firstRound) << c.name;
    for (auto& ch : first) EXPECT_EQ(ch->nSent, 2u) << c.name;
    EXPECT_EQ(tsns(s.q.takeMarkedForRetransmit(c.cwnd, 10000, kNoHook)), c.secondRound) << c.name;
    EXPECT_TRUE(s.q.takeMarkedForRetransmit(10000, 10000, kNoHook).empty()) << c.name;
  }
}

TEST(RetransmissionQueue, ForwardTsnPointPassesChunksGivenUpOn) {
  // Ordered stream 1 and unordered stream 2, interleaved: 100 (1, ssn 5),
  // 101 (2), 102 (1, ssn 6), 103 (2), 104 (1, ssn 7).
  Sender s(100);
  s.send(100, 1, 5);
  s.send(100, 2, 0, true);
  s.send(100, 1, 6);
  s.send(100, 2, 0, true);
  s.send(100, 1, 7);

  s.q.advanceForwardTsnPoint();
  EXPECT_EQ(s.q.forwardTsnPoint(), Tsn(99));
  EXPECT_FALSE(s.q.takeForwardTsn()) << "nothing given up on";

  // Giving up on 100, 101 and 103: the point stops before 102, which is
  // still wanted.
  for (int i : {0, 1, 3}) s.sent[i]->setAbandoned(true);
  s.q.advanceForwardTsnPoint();
  EXPECT_EQ(s.q.forwardTsnPoint(), Tsn(101));
  auto f = s.q.takeForwardTsn();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->newCumulativeTsn, Tsn(101));
  EXPECT_EQ(f->streams, (std::vector<std::pair<StreamId, Ssn>>{{StreamId(1), Ssn(5)}, {StreamId(2), Ssn(0)}}));
  EXPECT_FALSE(s.q.takeForwardTsn()) << "taken once";

  // Given-up chunks are neither marked by T3-rtx nor counted as missing.
  s.q.markAllForRetransmit();
  EXPECT_EQ(tsns(s.q.takeMarkedForRetransmit(10000, 10000, kNoHook)), (std::vector<uint32_t>{102, 104}));
  ASSERT_FALSE(s.sack(99, {{5, 5}}));
  for (int i = 0; i < 3; ++i) s.q.countMisses(Tsn(99), Tsn(104), false, false);
  EXPECT_EQ(s.sent[0]->missIndicator, 0u);
  EXPECT_EQ(s.sent[2]->missIndicator, 3u);

  // The peer's cumulative TSN passes the point (102 arrived after all):
  // the point moves up to the ack point and on over 103.
  ASSERT_FALSE(s.sack(102, {{2, 2}}));
  s.q.advanceForwardTsnPoint();
  f = s.q.takeForwardTsn();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->newCumulativeTsn, Tsn(103));
  EXPECT_EQ(f->streams, (std::vector<std::pair<StreamId, Ssn>>{{StreamId(2), Ssn(0)}}));
  // Once everything given up on is acknowledged, there is nothing to send.
  ASSERT_FALSE(s.sack(103));
  s.q.advanceForwardTsnPoint();
  EXPECT_FALSE(s.q.takeForwardTsn());
}

TEST(RetransmissionQueue, AChunkGivenUpOnDuringAWalkIsSkippedWithItsMessage) {
  // Two fragments of one message, both missing three times.
  Sender s(100);
  auto a = s.send(100);
  auto b = s.send(100);
  a->endingFragment = false;
  b->beginningFragment = false;
  b->head = a;
  s.sendMany(3, 100);
  for (uint16_t off : {3, 4, 5}) {
    ASSERT_FALSE(s.sack(99, {{off, off}}));
    s.q.countMisses(Tsn(99), s.out.htna, false, false);
  }
  ASSERT_EQ(b->missIndicator, 3u);
  s.q.requestFastRetransmit();
  // The hook gives up on the message when its first fragment goes again:
  // the second is not sent.
  auto taken = s.q.takeFastRetransmit(kMtu, [](chunkPayloadData& c) { c.setAbandoned(true); });
  EXPECT_EQ(tsns(taken), std::vector<uint32_t>{100});
}

}  // namespace
}  // namespace qv::sctp
