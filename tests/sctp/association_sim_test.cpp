// The association in the deterministic simulator: handshake, retransmission
// of INIT, bulk transfer through loss, congestion control, window probing,
// stream reset, FORWARD TSN, the peer's shutdown and ABORT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "core/strfmt.hpp"
#include "sctp/chunk_abort.hpp"
#include "sctp/chunk_payload_data.hpp"
#include "sctp/chunk_shutdown.hpp"
#include "sctp/chunk_shutdown_complete.hpp"
#include "sctp/error_cause_user_initiated_abort.hpp"
#include "sctp/packet.hpp"
#include "sctp/util.hpp"
#include "sim_pair.hpp"

namespace qv::sctp::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Parses a datagram we sent (checksums are ours, so no verification).
[[maybe_unused]] packet parse(const Bytes& b) {
  packet p;
  auto err = p.unmarshal(false, SharedBytes::copyOf(b));
  EXPECT_FALSE(err) << err.message();
  return p;
}

[[maybe_unused]] bool hasChunk(const Bytes& b, chunkType t) {
  for (auto& c : parse(b).chunks)
    if (c->typ == t) return true;
  return false;
}

// DATA TSNs in a datagram.
[[maybe_unused]] std::vector<uint32_t> dataTSNs(const Bytes& b) {
  std::vector<uint32_t> v;
  if (b.size() < 16 || b[12] != ctPayloadData) return v;
  for (auto& c : parse(b).chunks)
    if (c->typ == ctPayloadData) v.push_back(static_cast<chunkPayloadData&>(*c).tsn);
  return v;
}

// The verification tag a side expects: the one on packets sent to it.
[[maybe_unused]] uint32_t tagOf(const Bytes& b) { return getU32(b.data() + 4); }

// A packet built by the test as if the peer sent it.
[[maybe_unused]] Bytes craft(uint32_t tag, chunkPtr c) {
  packet p;
  p.sourcePort = 5000;
  p.destinationPort = 5000;
  p.verificationTag = tag;
  p.chunks.push_back(std::move(c));
  auto b = p.marshal(true);
  EXPECT_TRUE(b.has_value());
  return *b;
}

[[maybe_unused]] std::string seedNote(uint64_t seed) { return strprintf("replay with seed %llu", static_cast<unsigned long long>(seed)); }

TEST(AssociationSim, Handshake) {
  SimPair s({.seed = 1, .logLevel = LogLevel::Debug});
  s.start();
  ASSERT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(5)));
  EXPECT_TRUE(s.client->handshakeOutcome().has_value());
  EXPECT_FALSE(*s.client->handshakeOutcome());
  EXPECT_TRUE(s.logs->contains("DEBUG [client] state change: 'Closed' => 'CookieWait'"));
  EXPECT_TRUE(s.logs->contains("DEBUG [client] state change: 'CookieWait' => 'CookieEchoed'"));
  EXPECT_TRUE(s.logs->contains("DEBUG [client] state change: 'CookieEchoed' => 'Established'"));
  EXPECT_TRUE(s.logs->contains("DEBUG [server] state change: 'Closed' => 'Established'"));
  EXPECT_TRUE(s.logs->contains("DEBUG [client] use ForwardTSN (on initAck)"));
  EXPECT_TRUE(s.logs->contains("DEBUG [server] use ForwardTSN (on init)"));
  EXPECT_TRUE(s.client->useForwardTSN());
  EXPECT_EQ(s.client->MTU(), 1228u);
  EXPECT_EQ(s.client->RWND(), 1048576u);
  EXPECT_EQ(s.client->CWND(), 4380u);
}

TEST(AssociationSim, InitNeverAnsweredGivesUpAfterEightRetransmissions) {
  SimPair s({.seed = 2, .logLevel = LogLevel::Debug});
  std::vector<int64_t> initTimes;
  TimePoint t0 = s.clock->now();
  s.net.dropFilter = [&](int from, const Bytes& b) {
    if (from == 0 && hasChunk(b, ctInit))
      initTimes.push_back(std::chrono::duration_cast<milliseconds>(s.clock->now() - t0).count());
    return true;  // the peer never hears anything
  };
  s.start();
  ASSERT_TRUE(s.runUntil([&] { return s.client->handshakeOutcome().has_value(); }, seconds(600)));
  std::vector<int64_t> want = {0, 1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000};
  EXPECT_EQ(initTimes, want);
  EXPECT_TRUE(s.client->handshakeOutcome()->is(ErrHandshakeInitAck));
  EXPECT_EQ(s.client->handshakeOutcome()->message(), "handshake failed (INIT ACK)");
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(s.clock->now() - t0).count(), 243000);
  EXPECT_TRUE(s.logs->contains("ERROR [client] retransmission failure: T1-init"));
  // A give-up does not close the association.
  EXPECT_EQ(s.client->state(), cookieWait);
}

}  // namespace
}  // namespace qv::sctp::sim
