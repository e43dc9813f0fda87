// The simulator itself: same seed, same deliveries; rates roughly as asked.
#include <gtest/gtest.h>

#include "sim_network.hpp"

namespace qv::sctp::sim {
namespace {

// Sends n numbered packets from side 0 and returns the order of arrival.
std::vector<uint32_t> runLink(uint64_t seed, LinkConfig cfg, int n, LinkStats* stats = nullptr) {
  auto clock = std::make_shared<ManualClock>();
  Network net(clock, seed, cfg);
  std::vector<uint32_t> got;
  // Low byte first, matching the send below: 300 travels as 44, 1, 0, 0 and comes back as 44 + 1 *
  // 256.
  net.attach(1, [&](const Bytes& b) { got.push_back(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24); });
  for (int i = 0; i < n; ++i) {
    net.send(0, Bytes{uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)});
    // With 1 ms between packets and a default reorder delay of 7 ms, a held-back packet is
    // overtaken by those sent just after it.
    clock->advance(std::chrono::milliseconds(1));
  }
  // The last packets are still travelling when sending stops, so the clock runs on until it has
  // nothing left to do.
  while (clock->advanceToNext()) {
  }
  if (stats) *stats = net.stats(0);
  return got;
}

TEST(SimNetwork, SameSeedReplaysExactly) {
  LinkConfig cfg{.lossRate = 0.05, .dupRate = 0.01, .reorderRate = 0.02};
  EXPECT_EQ(runLink(42, cfg, 2000), runLink(42, cfg, 2000));
  // Without this, a link that ignored its seed would pass too.
  EXPECT_NE(runLink(42, cfg, 2000), runLink(43, cfg, 2000));
}

TEST(SimNetwork, RatesAndOrder) {
  struct Case {
    const char* name;
    LinkConfig cfg;
    double wantLoss, wantDup;
    bool inOrder;
  } cases[] = {
      {"clean", {}, 0, 0, true},
      {"lossy", {.lossRate = 0.05}, 0.05, 0, true},
      {"dup", {.dupRate = 0.01}, 0, 0.01, true},
      {"reorder", {.reorderRate = 0.05}, 0, 0, false},
  };
  for (const auto& c : cases) {
    LinkStats st;
    auto got = runLink(7, c.cfg, 20000, &st);
    double loss = double(st.dropped) / st.sent, dup = double(st.duplicated) / st.sent;
    EXPECT_NEAR(loss, c.wantLoss, 0.01) << c.name;
    EXPECT_NEAR(dup, c.wantDup, 0.005) << c.name;
    // A lost packet arrives not at all and is never duplicated; a duplicated one arrives twice.
    EXPECT_EQ(got.size(), st.sent - st.dropped + st.duplicated) << c.name;
    // Duplicates still count as sorted: the copy comes 100 microseconds after the first, before
    // the next packet, and equal neighbours are in order.
    EXPECT_EQ(std::is_sorted(got.begin(), got.end()), c.inOrder) << c.name;
  }
}

TEST(SimNetwork, RateSpreadsABurst) {
  auto clock = std::make_shared<ManualClock>();
  Network net(clock, 1, LinkConfig{.delay = std::chrono::milliseconds(5), .bytesPerSecond = 1e6});
  const TimePoint t0 = clock->now();
  std::vector<int64_t> at;
  net.attach(1, [&](const Bytes&) {
    at.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - t0).count());
  });
  // Three packets of 1000 bytes at 1 MB/s: one leaves every millisecond.
  for (int i = 0; i < 3; ++i) net.send(0, Bytes(1000));
  while (clock->advanceToNext()) {
  }
  // The packets leave at 1, 2 and 3 ms, and the 5 ms delay comes on top.
  EXPECT_EQ(at, (std::vector<int64_t>{6000, 7000, 8000}));
}

}  // namespace
}  // namespace qv::sctp::sim
