// The received-TSN tracker on its own: the cumulative point, gaps,
// duplicates, FORWARD TSN and the acknowledgement decision.
#include <gtest/gtest.h>

#include "sctp/rx/data_tracker.hpp"

namespace qv::sctp {
namespace {

payloadDataPtr data(uint32_t tsn, bool immediate = false) {
  auto c = std::make_shared<chunkPayloadData>();
  c->tsn = tsn;
  c->userData = SharedBytes(Bytes(8, 1));
  c->beginningFragment = c->endingFragment = true;
  c->immediateSack = immediate;
  return c;
}

// One packet holding the given TSNs, as the association feeds it.
DataTracker::AckDecision receive(DataTracker& t, std::initializer_list<uint32_t> tsns, bool immediate = false) {
  t.beginPacket();
  for (uint32_t tsn : tsns) {
    auto d = data(tsn, immediate);
    if (t.isAcceptable(*d)) t.accept(d);
    t.advance();
    t.observe(d->immediateSack);
  }
  return t.decide();
}

TEST(DataTracker, SackCarriesCumulativePointGapsAndDuplicates) {
  struct Case {
    const char* name;
    uint32_t initial;
    std::vector<uint32_t> tsns;
    std::string want;  // the SACK as it prints
  } cases[] = {
      {"in order", 100, {100, 101, 102}, "SACK cumTsnAck=102 arwnd=5000 dupTsn=[]"},
      {"one gap", 100, {100, 102, 103}, "SACK cumTsnAck=100 arwnd=5000 dupTsn=[]\n gap ack: 2 - 3"},
      {"duplicate", 100, {100, 101, 101}, "SACK cumTsnAck=101 arwnd=5000 dupTsn=[101]"},
      {"across the wrap", 0xfffffffe, {0xfffffffe, 0xffffffff, 1},
       "SACK cumTsnAck=4294967295 arwnd=5000 dupTsn=[]\n gap ack: 2 - 2"},
  };
  for (const auto& c : cases) {
    DataTracker t(1 << 20);
    t.setPeerInitialTsn(Tsn(c.initial));
    for (uint32_t tsn : c.tsns) {
      t.accept(data(tsn));  // a duplicate is remembered, not kept
      t.advance();
    }
    EXPECT_EQ(t.createSack(5000).String(), c.want) << c.name;
  }
}

TEST(DataTracker, RefusesWhatIsBehindOrTooFarAhead) {
  DataTracker t(1 << 20);
  t.setPeerInitialTsn(Tsn(1000));
  EXPECT_FALSE(t.isAcceptable(*data(999)));
  EXPECT_TRUE(t.isAcceptable(*data(1000)));
  // The window counts from the cumulative TSN, one below the initial one.
  EXPECT_TRUE(t.isAcceptable(*data(999 + getMaxTSNOffset(1 << 20) - 1)));
  EXPECT_FALSE(t.isAcceptable(*data(999 + getMaxTSNOffset(1 << 20))));
}

TEST(DataTracker, EverySecondPacketOrAnyGapAsksForASackNow) {
  DataTracker t(1 << 20);
  t.setPeerInitialTsn(Tsn(1));
  EXPECT_EQ(receive(t, {1}), DataTracker::AckDecision::startDelayTimer);
  EXPECT_EQ(receive(t, {2}), DataTracker::AckDecision::sendNow);
  EXPECT_TRUE(t.sackDue());
  t.createSack(100);
  EXPECT_FALSE(t.sackDue());
  EXPECT_EQ(receive(t, {4}), DataTracker::AckDecision::sendNow);  // a gap
  t.createSack(100);
  EXPECT_EQ(receive(t, {3}), DataTracker::AckDecision::startDelayTimer);  // gap filled
  t.createSack(100);
  EXPECT_EQ(receive(t, {5}, /*immediate=*/true), DataTracker::AckDecision::sendNow);  // the I bit
}

TEST(DataTracker, ForwardTsnSkipsAndDropsWhatIsHeld) {
  DataTracker t(1 << 20);
  t.setPeerInitialTsn(Tsn(10));
  receive(t, {10, 12, 20});
  EXPECT_EQ(t.cumulativeTsn(), Tsn(10));
  EXPECT_FALSE(t.forwardTo(Tsn(10)));  // not ahead: nothing changes
  EXPECT_TRUE(t.forwardTo(Tsn(15)));
  EXPECT_EQ(t.cumulativeTsn(), Tsn(15));
  EXPECT_TRUE(t.hasGaps());  // 20 still waits
  EXPECT_TRUE(t.forwardTo(Tsn(19)));
  t.advance();
  EXPECT_EQ(t.cumulativeTsn(), Tsn(20));
  EXPECT_FALSE(t.hasGaps());
}

}  // namespace
}  // namespace qv::sctp
