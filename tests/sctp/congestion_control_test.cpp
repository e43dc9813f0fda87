// The standard congestion controller on its own: slow start, congestion
// avoidance, fast recovery and the collapse on T3-rtx, with MTU 1228.
#include <gtest/gtest.h>

#include "sctp/tx/congestion_control.hpp"

namespace qv::sctp {
namespace {

constexpr uint32_t kMtu = 1228;
using Growth = CongestionControl::Growth;

TEST(CongestionControl, SlowStartThenAvoidance) {
  auto cc = newStandardCongestionControl(kMtu);
  EXPECT_EQ(cc->cwnd(), 4380u);  // min(4*MTU, max(2*MTU, 4380))
  cc->onPeerInitialWindow(10000);
  EXPECT_EQ(cc->ssthresh(), 10000u);

  struct Step {
    uint64_t acked;
    bool pending;
    Growth want;
    uint32_t cwnd;
  } steps[] = {
      {1000, false, Growth::held, 4380},                // idle sender: no growth
      {3000, true, Growth::slowStart, 7380},            // grows by what was acked
      {20000, true, Growth::slowStart, 14760},          // at most doubles
      {10000, true, Growth::none, 14760},               // avoidance: a window's worth first
      {5000, true, Growth::congestionAvoidance, 15988}, // 15000 >= cwnd: one MTU
      {20000, false, Growth::none, 15988},              // nothing to send: no growth
  };
  for (const auto& s : steps) {
    EXPECT_EQ(cc->onCumulativeAckAdvanced(s.acked, s.pending), s.want) << s.acked;
    EXPECT_EQ(cc->cwnd(), s.cwnd) << s.acked;
  }
}

TEST(CongestionControl, FastRecoveryHalvesOnceAndEndsAtItsExitPoint) {
  auto cc = newStandardCongestionControl(kMtu);
  cc->onPeerInitialWindow(100000);
  cc->onCumulativeAckAdvanced(4380, true);  // slow start: 8760
  ASSERT_EQ(cc->cwnd(), 8760u);
  EXPECT_TRUE(cc->onThirdMiss(Tsn(50)));
  EXPECT_TRUE(cc->inFastRecovery());
  EXPECT_EQ(cc->ssthresh(), 4u * kMtu);  // max(8760/2, 4*MTU)
  EXPECT_EQ(cc->cwnd(), 4u * kMtu);
  EXPECT_FALSE(cc->onThirdMiss(Tsn(60)));  // once per recovery
  EXPECT_EQ(cc->fastRecoveryExitPoint(), Tsn(50));
  EXPECT_FALSE(cc->onChunkAcked(Tsn(49)));
  EXPECT_TRUE(cc->onChunkAcked(Tsn(50)));
  EXPECT_FALSE(cc->inFastRecovery());
}

TEST(CongestionControl, TimeoutCollapsesToOneMtu) {
  auto cc = newStandardCongestionControl(kMtu);
  cc->onPeerInitialWindow(1 << 20);
  for (int i = 0; i < 4; ++i) cc->onCumulativeAckAdvanced(1 << 20, true);
  uint32_t before = cc->cwnd();
  cc->onRetransmissionTimeout();
  EXPECT_EQ(cc->cwnd(), kMtu);
  EXPECT_EQ(cc->ssthresh(), before / 2);
}

}  // namespace
}  // namespace qv::sctp
