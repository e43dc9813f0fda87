// The association in the deterministic simulator: handshake, retransmission
// of INIT, bulk transfer through loss, congestion control, window probing,
// stream reset, FORWARD TSN, the peer's shutdown and ABORT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "core/strfmt.hpp"
#include "sctp/packet/chunk/abort.hpp"
#include "sctp/packet/chunk/payload_data.hpp"
#include "sctp/packet/chunk/shutdown.hpp"
#include "sctp/packet/chunk/shutdown_complete.hpp"
#include "sctp/packet/cause/user_initiated_abort.hpp"
#include "sctp/packet/crc32c.hpp"
#include "sctp/packet/packet.hpp"
#include "sctp/common/util.hpp"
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

// Gives a datagram a wrong source port (5001), its checksum made good again.
[[maybe_unused]] void moveSourcePort(Bytes& b) {
  b[1] ^= 1;
  uint32_t sum = generatePacketChecksum(b);
  b[8] = uint8_t(sum);
  b[9] = uint8_t(sum >> 8);
  b[10] = uint8_t(sum >> 16);
  b[11] = uint8_t(sum >> 24);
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

// The core only says when its next timer is due; the driver keeps one clock
// entry for all of them, which holds the association weakly and goes with it.
TEST(AssociationSim, TimersShareOneClockEntryThatDoesNotKeepTheAssociation) {
  auto clock = std::make_shared<ManualClock>();
  const TimePoint t0 = clock->now();
  Config cfg;
  cfg.Name = "client";
  cfg.Clock = clock;
  auto a = Association::createAssociation(std::move(cfg));
  a->init(true);
  EXPECT_EQ(a->nextTimerDue(), t0 + seconds(1));  // T1-init
  EXPECT_EQ(clock->pendingTimers(), 1u);
  std::vector<int64_t> initTimes;
  for (int i = 0; i < 4; ++i) {
    auto [pkts, ok] = a->gatherOutbound();
    ASSERT_TRUE(ok);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_TRUE(hasChunk(pkts[0], ctInit));
    initTimes.push_back(std::chrono::duration_cast<milliseconds>(clock->now() - t0).count());
    EXPECT_EQ(clock->pendingTimers(), 1u);
    ASSERT_TRUE(clock->advanceToNext());
  }
  EXPECT_EQ(initTimes, (std::vector<int64_t>{0, 1000, 3000, 7000}));
  std::weak_ptr<Association> watch = a;
  a.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(clock->pendingTimers(), 0u);
  clock->advance(seconds(300));  // nothing left to fire
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

// One direction of a bulk transfer: a deterministic byte source written in
// messages, and a sink that hashes what it reads.
struct Flow {
  StreamPtr tx, rx;
  Rng gen;
  size_t total, written = 0, read = 0;
  Sha256 sent, got;
  std::string sentHex, gotHex;
  Bytes buf = Bytes(70000);
  AssociationPtr writer;
  Flow(uint64_t seed, size_t n) : gen(seed), total(n) {}

  void step() {
    // Write while the association holds less than the back-pressure limit.
    while (tx && written < total && writer->bufferedAmount() < kWriteBackPressureBytes) {
      size_t n = std::min<size_t>(1 + gen.next() % 16384, total - written);
      Bytes m(n);
      for (auto& b : m) b = static_cast<uint8_t>(gen.next());
      auto r = tx->Write(m);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      sent.update(m.data(), n);
      written += n;
      if (written == total) sentHex = sent.hex();
    }
    while (rx && rx->readReady() && read < total) {
      auto r = rx->Read(buf);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      got.update(buf.data(), *r);
      read += *r;
      if (read == total) gotHex = got.hex();
    }
  }
  bool done() const { return read == total; }
};

size_t simBytes() {
  if (const char* e = std::getenv("QV_SCTP_SIM_BYTES")) return std::strtoull(e, nullptr, 10);
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer (a race hunt, ten times slower) a smaller volume.
  return 8u << 20;
#else
  return 64u << 20;
#endif
}

TEST(AssociationSim, BulkBothWaysThroughLossDuplicationAndReordering) {
  for (uint64_t seed : {11ull}) {
    SCOPED_TRACE(seedNote(seed));
    SimPair s({.seed = seed,
               .link = {.lossRate = 0.05, .dupRate = 0.01, .reorderRate = 0.02},
               .logLevel = LogLevel::Warn,
               .clientRecvBuf = 1000000,
               .serverRecvBuf = 1000000});
    s.start();
    ASSERT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(60)));
    size_t n = simBytes();
    Flow up(seed * 3 + 1, n), down(seed * 5 + 2, n);
    up.writer = s.client;
    down.writer = s.server;
    up.tx = *s.client->OpenStream(0, PayloadTypeWebRTCString);
    down.tx = *s.server->OpenStream(0, PayloadTypeWebRTCString);
    up.rx = down.tx;
    down.rx = up.tx;
    bool ok = s.runUntil([&] { return up.done() && down.done(); }, std::chrono::hours(10), [&] {
      up.step();
      down.step();
    });
    ASSERT_TRUE(ok) << "up " << up.read << "/" << n << " down " << down.read << "/" << n;
    EXPECT_EQ(up.sentHex, up.gotHex);
    EXPECT_EQ(down.sentHex, down.gotHex);
    EXPECT_GT(s.client->stats().nFastRetrans.load(), 0u);
    EXPECT_GT(s.net.stats(0).dropped, 0u);
    std::printf("seed %llu: %zu bytes each way in %.1f s simulated; client fast-rtx %llu T3 %llu\n",
                static_cast<unsigned long long>(seed), n,
                std::chrono::duration<double>(s.clock->now() - TimePoint(std::chrono::hours(1000))).count(),
                static_cast<unsigned long long>(s.client->stats().nFastRetrans.load()),
                static_cast<unsigned long long>(s.client->stats().nT3Timeouts.load()));
    if (HasFailure()) std::printf("FAILED: %s\n", seedNote(seed).c_str());
  }
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

// An established pair with stream 0 open on both sides.
struct Established {
  SimPair s;
  StreamPtr c, v;  // client's and server's stream 0
  explicit Established(PairOptions o) : s(o) {
    s.start();
    EXPECT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(10)));
    c = *s.client->OpenStream(0, PayloadTypeWebRTCString);
    v = *s.server->OpenStream(0, PayloadTypeWebRTCString);
  }
  // Writes n messages of `size` bytes, byte value = message index.
  void writeMessages(const StreamPtr& st, int n, size_t size, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      Bytes m(size, static_cast<uint8_t>(i));
      ASSERT_TRUE(st->Write(m).has_value());
    }
  }
  // Reads every message that is ready; returns their first bytes.
  static std::vector<int> drain(const StreamPtr& st, Error* err = nullptr) {
    std::vector<int> got;
    Bytes buf(70000);
    while (st->readReady()) {
      auto r = st->Read(buf);
      if (!r) {
        if (err) *err = r.error();
        break;
      }
      got.push_back(buf[0]);
    }
    return got;
  }
};

TEST(AssociationSim, FastRetransmitOncePerLostTSN) {
  Established e({.seed = 3});
  std::map<uint32_t, int> sends;
  std::optional<uint32_t> first;
  std::set<uint32_t> lose;
  e.s.net.dropFilter = [&](int from, const Bytes& b) {
    if (from != 0) return false;
    bool drop = false;
    for (uint32_t tsn : dataTSNs(b)) {
      if (!first) {
        first = tsn;
        for (uint32_t k : {60u, 150u, 240u}) lose.insert(tsn + k);
      }
      if (++sends[tsn] == 1 && lose.count(tsn)) drop = true;
    }
    return drop;
  };
  e.writeMessages(e.c, 400, 1000);
  std::vector<int> got;
  ASSERT_TRUE(e.s.runUntil([&] { return got.size() == 400; }, seconds(60), [&] {
    auto g = Established::drain(e.v);
    got.insert(got.end(), g.begin(), g.end());
  }));
  for (int i = 0; i < 400; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i));
  for (uint32_t tsn : lose) EXPECT_EQ(sends[tsn], 2) << "tsn " << tsn;
  for (auto& [tsn, n] : sends) {
    if (!lose.count(tsn)) {
      EXPECT_EQ(n, 1) << "tsn " << tsn;
    }
  }
  EXPECT_EQ(e.s.client->stats().nFastRetrans.load(), 3u);
  EXPECT_EQ(e.s.client->stats().nT3Timeouts.load(), 0u);
}

TEST(AssociationSim, T3RtxCollapsesCwndToOneMTU) {
  Established e({.seed = 4, .logLevel = LogLevel::Debug});
  bool cut = true;
  e.s.net.dropFilter = [&](int from, const Bytes&) { return cut && from == 0; };
  e.writeMessages(e.c, 40, 1000);
  uint32_t before = e.s.client->CWND();
  ASSERT_EQ(before, 4380u);
  ASSERT_TRUE(e.s.runUntil([&] { return e.s.client->stats().nT3Timeouts.load() == 1; }, seconds(5)));
  EXPECT_EQ(e.s.client->CWND(), 1228u);
  EXPECT_EQ(e.s.client->ssthresh(), 4u * 1228u);  // max(4380/2, 4*MTU)
  EXPECT_TRUE(e.s.logs->contains("DEBUG [client] T3-rtx timed out: nRtos=1 cwnd=1228 ssthresh=4912"));
  // The path heals: everything arrives, in order.
  cut = false;
  std::vector<int> got;
  ASSERT_TRUE(e.s.runUntil([&] { return got.size() == 40; }, seconds(60), [&] {
    auto g = Established::drain(e.v);
    got.insert(got.end(), g.begin(), g.end());
  }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], i);
}

TEST(AssociationSim, ZeroWindowProbe) {
  Established e({.seed = 5, .serverRecvBuf = 4000});
  e.writeMessages(e.c, 20, 1000);
  // The server does not read: its window closes.
  ASSERT_TRUE(e.s.runUntil([&] { return e.s.client->RWND() == 0 && e.s.client->inflightCount() == 0; }, seconds(5)) ||
              e.s.client->RWND() == 0);
  // While closed, every DATA packet the client sends carries one chunk.
  int dataPackets = 0, multi = 0;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from != 0) return;
    auto t = dataTSNs(b);
    if (t.empty()) return;
    ++dataPackets;
    if (t.size() > 1) ++multi;
  };
  e.s.runUntil([] { return false; }, seconds(20));
  EXPECT_GT(dataPackets, 0);
  EXPECT_EQ(multi, 0);
  e.s.net.tap = nullptr;
  // Reading opens the window; all 20 messages arrive in order.
  std::vector<int> got;
  ASSERT_TRUE(e.s.runUntil([&] { return got.size() == 20; }, seconds(120), [&] {
    auto g = Established::drain(e.v);
    got.insert(got.end(), g.begin(), g.end());
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

// A window too narrow for the next chunk is probed with that chunk alone,
// and the probe takes what was left of the window: smaller chunks queued
// behind it wait for the SACK that answers it. Sent at once, they would land
// in a buffer the probe had just filled, be dropped, and cost a
// retransmission timeout.
TEST(AssociationSim, AProbeUsesUpTheWindowSoNothingFollowsItUnanswered) {
  Established e({.seed = 8, .logLevel = LogLevel::Debug, .serverRecvBuf = 4000});
  e.writeMessages(e.c, 7, 500);
  // The server does not read: 500 bytes of its window are left.
  ASSERT_TRUE(e.s.runUntil([&] { return e.s.client->inflightCount() == 0 && e.s.client->RWND() == 500; },
                           seconds(2)));
  int dataChunks = 0;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from == 0) dataChunks += static_cast<int>(dataTSNs(b).size());
  };
  e.writeMessages(e.c, 1, 1000, 7);  // larger than the window: the probe
  e.s.pump();
  e.writeMessages(e.c, 3, 100, 8);  // would fit what the window was
  e.s.pump();  // no time passes: no SACK yet
  EXPECT_EQ(dataChunks, 1);
  EXPECT_EQ(e.s.client->RWND(), 0u);
  e.s.net.tap = nullptr;
  // The server reads only after everything sent has reached it (one-way
  // delay 5 ms), before its delayed SACK for the probe is due.
  e.s.runUntil([] { return false; }, milliseconds(50));
  std::vector<int> got;
  ASSERT_TRUE(e.s.runUntil([&] { return got.size() == 11; }, seconds(10), [&] {
    auto g = Established::drain(e.v);
    got.insert(got.end(), g.begin(), g.end());
  }));
  for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(e.s.logs->contains("receive buffer full. dropping DATA"));
  EXPECT_EQ(e.s.client->stats().nT3Timeouts.load(), 0u);
}

TEST(AssociationSim, StreamResetAfterQueuedData) {
  Established e({.seed = 6, .logLevel = LogLevel::Debug});
  uint32_t lastDataTSN = 0, resetTSN = 0;
  bool dataAfterReset = false;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from != 0) return;
    for (auto& ch : parse(b).chunks) {
      if (ch->typ == ctPayloadData) {
        auto& d = static_cast<chunkPayloadData&>(*ch);
        if (resetTSN) dataAfterReset = true;
        if (sna32LT(lastDataTSN, d.tsn) || lastDataTSN == 0) lastDataTSN = d.tsn;
      }
      if (ch->typ == ctReconfig && resetTSN == 0) resetTSN = 1;
    }
  };
  e.writeMessages(e.c, 10, 3000);
  ASSERT_FALSE(e.c->Close());
  EXPECT_EQ(e.c->State(), StreamStateClosing);
  std::vector<int> got;
  Error err;
  ASSERT_TRUE(e.s.runUntil([&] { return static_cast<bool>(err); }, seconds(30), [&] {
    auto g = Established::drain(e.v, &err);
    got.insert(got.end(), g.begin(), g.end());
  }));
  EXPECT_TRUE(err.is(qv::ErrEOF)) << err.message();
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(dataAfterReset);
  EXPECT_EQ(e.s.logs->count("DEBUG [client] sending RECONFIG: rsn="), 1u);
  EXPECT_TRUE(e.s.logs->contains(strprintf("tsn=%u streams=[0]", lastDataTSN)));
  EXPECT_TRUE(e.s.logs->contains("DEBUG [server] deleting stream 0"));
  // The server closes its side too: the client's stream becomes closed.
  ASSERT_FALSE(e.v->Close());
  EXPECT_EQ(e.v->State(), StreamStateClosed);
  ASSERT_TRUE(e.s.runUntil([&] { return e.c->State() == StreamStateClosed; }, seconds(10)));
  // Writing a closed stream fails.
  auto w = e.c->Write(Bytes(10));
  EXPECT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(ErrStreamClosed));
}

TEST(AssociationSim, ForwardTSNSkipsAbandonedMessagesOfPartiallyReliableStream) {
  Established e({.seed = 7, .logLevel = LogLevel::Trace});
  struct Dump {
    SimPair& s;
    ~Dump() {
      if (::testing::Test::HasFailure() && std::getenv("QV_DUMP_LOGS"))
        for (auto& l : s.logs->lines()) std::printf("%s\n", l.c_str());
    }
  } dump{e.s};
  auto pr = *e.s.client->OpenStream(1, PayloadTypeWebRTCBinary);
  pr->SetReliabilityParams(false, ReliabilityTypeTimed, 500);
  // Message 5 (one chunk) never gets through.
  std::optional<uint32_t> first;
  bool sawForwardTSN = false;
  e.s.net.dropFilter = [&](int from, const Bytes& b) {
    if (from != 0) return false;
    if (hasChunk(b, ctForwardTSN)) sawForwardTSN = true;
    for (uint32_t tsn : dataTSNs(b)) {
      if (!first) first = tsn;
      if (tsn == *first + 5) return true;
    }
    return false;
  };
  e.writeMessages(pr, 30, 1100);  // one chunk per packet
  StreamPtr rx;
  std::vector<int> got;
  ASSERT_TRUE(e.s.runUntil([&] { return got.size() == 29; }, seconds(60), [&] {
    if (!rx) rx = e.s.server->tryAcceptStream();
    if (rx) {
      auto g = Established::drain(rx);
      got.insert(got.end(), g.begin(), g.end());
    }
  }));
  EXPECT_TRUE(sawForwardTSN);
  std::vector<int> want;
  for (int i = 0; i < 30; ++i)
    if (i != 5) want.push_back(i);
  EXPECT_EQ(got, want);
  // Everything is acknowledged in the end: nothing stays in flight.
  ASSERT_TRUE(e.s.runUntil([&] { return e.s.client->inflightCount() == 0; }, seconds(30)));
}

TEST(AssociationSim, PeerShutdownWithDataInFlight) {
  Established e({.seed = 8, .logLevel = LogLevel::Debug});
  uint32_t clientTag = 0;
  bool holdAcks = true;
  bool sawShutdownAck = false, sawShutdownComplete = false;
  e.s.net.dropFilter = [&](int from, const Bytes& b) {
    if (from == 1) clientTag = tagOf(b);
    if (from == 0 && hasChunk(b, ctShutdownAck)) sawShutdownAck = true;
    if (from == 0 && hasChunk(b, ctShutdownComplete)) sawShutdownComplete = true;
    return holdAcks && from == 1 && hasChunk(b, ctSack);
  };
  // Learn the client's tag from any server packet (heartbeat-free: send a message back).
  e.writeMessages(e.v, 1, 10);
  e.s.runUntil([&] { return clientTag != 0; }, seconds(2));
  ASSERT_NE(clientTag, 0u);
  e.writeMessages(e.c, 5, 1000);
  e.s.pump();
  ASSERT_GT(e.s.client->inflightCount(), 0u);
  auto sd = std::make_shared<chunkShutdown>();
  e.s.client->feedInbound(craft(clientTag, sd));
  EXPECT_EQ(e.s.client->state(), shutdownReceived);
  // SACKs get through again: once nothing is in flight, SHUTDOWN ACK goes out.
  holdAcks = false;
  ASSERT_TRUE(e.s.runUntil([&] { return sawShutdownAck; }, seconds(30)));
  EXPECT_EQ(e.s.client->state(), shutdownAckSent);
  EXPECT_EQ(e.s.client->inflightCount(), 0u);
  // The peer completes: the client closes.
  e.s.client->feedInbound(craft(clientTag, std::make_shared<chunkShutdownComplete>()));
  EXPECT_EQ(e.s.client->state(), closed);
  EXPECT_FALSE(sawShutdownComplete);
}

TEST(AssociationSim, AbortEndsReadsWithCompositeError) {
  Established e({.seed = 9, .logLevel = LogLevel::Debug});
  uint32_t clientTag = 0;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from == 1) clientTag = tagOf(b);
  };
  e.writeMessages(e.v, 1, 10);
  ASSERT_TRUE(e.s.runUntil([&] { return clientTag != 0 && e.c->readReady(); }, seconds(2)));
  auto abort = std::make_shared<chunkAbort>();
  auto cause = std::make_shared<errorCauseUserInitiatedAbort>();
  cause->upperLayerAbortReason = SharedBytes::copyOf(std::string_view("bye"));
  abort->errorCauses.push_back(cause);
  e.s.client->feedInbound(craft(clientTag, abort));
  EXPECT_EQ(e.s.client->state(), closed);
  EXPECT_TRUE(e.s.client->readLoopEnded());
  // The message already received is still delivered, then the error.
  Bytes buf(100);
  auto r1 = e.c->Read(buf);
  ASSERT_TRUE(r1.has_value());
  auto r2 = e.c->Read(buf);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is(ErrChunk));
  EXPECT_EQ(r2.error().message(), "[client] abort chunk, with following errors: (User Initiated Abort: bye)");
  // Writing after the end fails with "stream closed".
  auto w = e.c->Write(Bytes(5));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(ErrStreamClosed));
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

// DATA chunks a datagram carries.
std::vector<std::shared_ptr<chunkPayloadData>> dataChunks(const Bytes& b) {
  std::vector<std::shared_ptr<chunkPayloadData>> v;
  for (auto& c : parse(b).chunks)
    if (c->typ == ctPayloadData) v.push_back(std::static_pointer_cast<chunkPayloadData>(c));
  return v;
}

TEST(StreamSim, FragmentationAndMessageSizeLimits) {
  Established e({.seed = 31});
  std::vector<std::shared_ptr<chunkPayloadData>> sent;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from == 0)
      for (auto& c : dataChunks(b)) sent.push_back(c);
  };
  // 65536 bytes: 55 chunks, 54 of 1200 and one of 736, one sequence number.
  ASSERT_EQ(*e.c->Write(Bytes(65536, 1)), 65536u);
  ASSERT_TRUE(e.s.runUntil([&] { return sent.size() >= 55; }, seconds(10)));
  ASSERT_EQ(sent.size(), 55u);
  for (size_t i = 0; i < 55; ++i) {
    EXPECT_EQ(sent[i]->userData.size(), i < 54 ? 1200u : 736u);
    EXPECT_EQ(sent[i]->streamSequenceNumber, 0);
    EXPECT_EQ(sent[i]->beginningFragment, i == 0);
    EXPECT_EQ(sent[i]->endingFragment, i == 54);
    EXPECT_EQ(sent[i]->payloadType, PayloadTypeWebRTCString);
  }
  // 65537 bytes: refused, nothing sent, no sequence number used.
  auto big = e.c->Write(Bytes(65537, 1));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(ErrOutboundPacketTooLarge));
  EXPECT_EQ(big.error().message(), "outbound packet larger than maximum message size: 65536");
  // An empty write sends nothing.
  EXPECT_EQ(*e.c->Write(Bytes{}), 0u);
  sent.clear();
  ASSERT_TRUE(e.c->Write(Bytes(10, 2)).has_value());
  ASSERT_TRUE(e.s.runUntil([&] { return !sent.empty(); }, seconds(10)));
  EXPECT_EQ(sent[0]->streamSequenceNumber, 1);
}

TEST(StreamSim, PayloadTypesAndOrderingRules) {
  Established e({.seed = 32});
  std::vector<std::shared_ptr<chunkPayloadData>> sent;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from == 0)
      for (auto& c : dataChunks(b)) sent.push_back(c);
  };
  auto u = *e.s.client->OpenStream(5, PayloadTypeWebRTCBinary);
  u->SetReliabilityParams(true, ReliabilityTypeReliable, 0);
  ASSERT_TRUE(u->WriteSCTP(Bytes(10), PayloadTypeWebRTCDCEP).has_value());  // DCEP is always ordered
  ASSERT_TRUE(u->Write(Bytes(10)).has_value());                             // unordered, no ssn used
  ASSERT_TRUE(u->WriteSCTP(Bytes(10), PayloadTypeWebRTCDCEP).has_value());
  ASSERT_TRUE(e.s.runUntil([&] { return sent.size() == 3; }, seconds(10)));
  // The pending queue sends unordered messages first.
  EXPECT_TRUE(sent[0]->unordered);
  EXPECT_EQ(sent[0]->payloadType, PayloadTypeWebRTCBinary);
  EXPECT_FALSE(sent[1]->unordered);
  EXPECT_EQ(sent[1]->streamSequenceNumber, 0);
  EXPECT_EQ(sent[1]->payloadType, PayloadTypeWebRTCDCEP);
  EXPECT_FALSE(sent[2]->unordered);
  EXPECT_EQ(sent[2]->streamSequenceNumber, 1);
  // Stream 0 writes PPID 51 until a DATA chunk arrives on it, then 0.
  EXPECT_EQ(e.c->defaultPayloadType(), PayloadTypeWebRTCString);
  ASSERT_TRUE(e.v->Write(Bytes(3)).has_value());
  ASSERT_TRUE(e.s.runUntil([&] { return e.c->readReady(); }, seconds(10)));
  EXPECT_EQ(e.c->defaultPayloadType(), PayloadTypeUnknown);
}

TEST(StreamSim, BufferedAmountAndLowWaterCallback) {
  auto clock = std::make_shared<ManualClock>();
  auto logs = std::make_shared<CaptureLogs>(LogLevel::Debug);
  auto log = logs->newLogger("sctp");
  Stream s({}, 1, log, "1:x", clock, 1200);
  // Over-release clamps at 0 and logs.
  s.onBufferReleased(0);
  s.onBufferReleased(500);
  EXPECT_EQ(s.BufferedAmount(), 0u);
  EXPECT_TRUE(logs->contains("ERROR [1:x] released buffer size 500 should be <= 0"));
}

TEST(StreamSim, LowWaterCallbackFiresOncePerCrossing) {
  Established e({.seed = 33});
  int calls = 0;
  e.c->SetBufferedAmountLowThreshold(1000);
  e.c->OnBufferedAmountLow([&] { ++calls; });
  ASSERT_TRUE(e.c->Write(Bytes(1500)).has_value());
  EXPECT_EQ(e.c->BufferedAmount(), 1500u);
  e.c->onBufferReleased(600);  // 1500 > 1000 >= 900
  EXPECT_EQ(calls, 1);
  e.c->onBufferReleased(800);  // already below
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e.c->BufferedAmount(), 100u);
}

TEST(StreamSim, WriteStates) {
  Established e({.seed = 34});
  ASSERT_FALSE(e.c->Close());
  auto w = e.c->Write(Bytes(10));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(ErrStreamClosed));
  // Closing again does nothing.
  EXPECT_FALSE(e.c->Close());
  // Not established: the write is refused by the association.
  SimPair idle({.seed = 35});
  auto st = *idle.client->OpenStream(0, PayloadTypeWebRTCString);
  auto r = st->Write(Bytes(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrStreamClosed));
  EXPECT_TRUE(st->Close().is(ErrResetPacketInStateNotExist));
}

}  // namespace
}  // namespace qv::sctp::sim

#include "sctp/packet/chunk/cookie_echo.hpp"
#include "sctp/packet/chunk/forward_tsn.hpp"
#include "sctp/packet/chunk/init.hpp"
#include "sctp/packet/chunk/reconfig.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/packet/param/outgoing_reset_request.hpp"

namespace qv::sctp::sim {
namespace {

// Whatever the peer sends, the association keeps working: each case feeds
// bad input to an established client, checks the log line it draws, and then
// a normal transfer must still succeed.
TEST(AssociationSim, BadInputFromPeer) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(uint32_t tag, uint32_t peerTSN, uint32_t ourTSN)> input;
    const char* wantLog;  // a line that must appear (nullptr: none required)
    // A FORWARD TSN far ahead makes the client skip everything the server
    // sends below it: that direction then stays stuck, by the peer's doing.
    bool downWorks = true;
  } cases[] = {
      {"sack of a TSN never sent",
       [](uint32_t tag, uint32_t, uint32_t) {
         auto s = std::make_shared<chunkSelectiveAck>();
         s->cumulativeTSNAck = 0x7fffffff;
         s->advertisedReceiverWindowCredit = 100000;
         return std::vector<Bytes>{craft(tag, s)};
       },
       nullptr},
      {"gap blocks out of range",
       [](uint32_t tag, uint32_t, uint32_t ourTSN) {
         auto s = std::make_shared<chunkSelectiveAck>();
         s->cumulativeTSNAck = ourTSN;
         s->advertisedReceiverWindowCredit = 100000;
         s->gapAckBlocks = {{1, 65535}, {2, 1}};
         return std::vector<Bytes>{craft(tag, s)};
       },
       "Failed to handle chunk: requested non-existent TSN"},
      {"sack older than the ack point",
       [](uint32_t tag, uint32_t, uint32_t ourTSN) {
         auto s = std::make_shared<chunkSelectiveAck>();
         s->cumulativeTSNAck = ourTSN - 5;
         return std::vector<Bytes>{craft(tag, s)};
       },
       "is older than ACK point"},
      {"huge a_rwnd",
       [](uint32_t tag, uint32_t, uint32_t) {
         auto s = std::make_shared<chunkSelectiveAck>();
         s->advertisedReceiverWindowCredit = 0xffffffff;
         return std::vector<Bytes>{craft(tag, s)};
       },
       nullptr},
      {"cookie mismatch",
       [](uint32_t tag, uint32_t, uint32_t) {
         auto c = std::make_shared<chunkCookieEcho>();
         c->cookie = SharedBytes::copyOf(std::string_view("not the cookie"));
         return std::vector<Bytes>{craft(tag, c)};
       },
       "COOKIE-ECHO received in state 'Established'"},
      {"reconfig flood",
       [](uint32_t tag, uint32_t peerTSN, uint32_t) {
         std::vector<Bytes> v;
         for (uint32_t i = 0; i < 1100; ++i) {
           auto req = std::make_shared<paramOutgoingResetRequest>();
           req->reconfigRequestSequenceNumber = 1000 + i;
           req->senderLastTSN = peerTSN + 100000;  // far ahead: stays stored
           req->streamIdentifiers = {7};
           auto r = std::make_shared<chunkReconfig>();
           r->paramA = req;
           v.push_back(craft(tag, r));
         }
         return v;
       },
       "Failed to handle chunk: too many outstanding reconfig requests: 1000"},
      {"forward tsn far ahead",
       [](uint32_t tag, uint32_t peerTSN, uint32_t) {
         auto f = std::make_shared<chunkForwardTSN>();
         f->newCumulativeTSN = peerTSN + 0x40000000;
         f->streams = {{0, 60000}};
         return std::vector<Bytes>{craft(tag, f)};
       },
       nullptr, false},
      {"garbage",
       [](uint32_t, uint32_t, uint32_t) {
         return std::vector<Bytes>{Bytes(11, 0xff), Bytes(40, 0x00)};
       },
       "WARNING [client] unable to parse SCTP packet raw is smaller than the minimum length"},
      {"init bundled with data",
       [](uint32_t, uint32_t, uint32_t) {
         packet p;
         p.sourcePort = p.destinationPort = 5000;
         auto i = std::make_shared<chunkInit>();
         i->initiateTag = 1;
         i->advertisedReceiverWindowCredit = 100000;
         i->numInboundStreams = i->numOutboundStreams = 1;
         p.chunks = {i, std::make_shared<chunkPayloadData>()};
         return std::vector<Bytes>{*p.marshal(true)};
       },
       "failed validating packet init chunk must not be bundled with any other chunk"},
      {"wrong verification tag",
       [](uint32_t tag, uint32_t, uint32_t) {
         auto s = std::make_shared<chunkShutdown>();
         return std::vector<Bytes>{craft(tag ^ 1, s)};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wall0 = std::chrono::steady_clock::now();
    struct Timer {
      const char* n;
      std::chrono::steady_clock::time_point t;
      ~Timer() {
        if (std::getenv("QV_CASE_TIMES"))
          std::printf("%s: %lld ms\n", n,
                      (long long)std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count());
      }
    } timer{c.name, wall0};
    Established e({.seed = 40, .logLevel = LogLevel::Debug});
    uint32_t clientTag = 0;
    uint32_t serverTSN = 0, clientTSN = 0;  // TSNs each side used
    e.s.net.tap = [&](int from, const Bytes& b) {
      if (from == 1) clientTag = tagOf(b);
      for (uint32_t t : dataTSNs(b)) (from == 1 ? serverTSN : clientTSN) = t;
    };
    e.writeMessages(e.v, 1, 10);
    e.writeMessages(e.c, 1, 10);
    ASSERT_TRUE(e.s.runUntil([&] { return clientTag != 0 && e.c->readReady() && e.v->readReady(); }, seconds(2)));
    ASSERT_TRUE(e.s.runUntil([&] { return e.s.client->inflightCount() == 0; }, seconds(2)));
    Established::drain(e.c);
    Established::drain(e.v);
    for (auto& b : c.input(clientTag, serverTSN, clientTSN)) e.s.client->feedInbound(b);
    EXPECT_EQ(e.s.client->state(), established);
    if (c.wantLog) {
      EXPECT_TRUE(e.s.logs->contains(c.wantLog));
    }
    // Still working both ways.
    e.writeMessages(e.c, 10, 3000);
    e.writeMessages(e.v, 10, 3000);
    std::vector<int> up, down;
    ASSERT_TRUE(e.s.runUntil([&] { return up.size() == 10 && (down.size() == 10 || !c.downWorks); }, seconds(120), [&] {
      auto g = Established::drain(e.v);
      up.insert(up.end(), g.begin(), g.end());
      g = Established::drain(e.c);
      down.insert(down.end(), g.begin(), g.end());
    })) << c.name;
  }
}

}  // namespace
}  // namespace qv::sctp::sim

#include "sctp/packet/chunk/init_ack.hpp"
#include "sctp/packet/param/reconfig_response.hpp"
#include "sctp/packet/param/state_cookie.hpp"

namespace qv::sctp::sim {
namespace {

TEST(AssociationSim, DelayedAndImmediateSack) {
  Established e({.seed = 50});
  std::vector<int64_t> sackTimes;
  TimePoint t0;
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from == 1 && hasChunk(b, ctSack))
      sackTimes.push_back(std::chrono::duration_cast<milliseconds>(e.s.clock->now() - t0).count());
  };
  // One packet: one SACK after 200 ms (plus the 5 ms of the link).
  t0 = e.s.clock->now();
  e.writeMessages(e.c, 1, 100);
  e.s.runUntil([] { return false; }, seconds(1));
  EXPECT_EQ(sackTimes, (std::vector<int64_t>{205}));
  // Two packets in one burst: one SACK at once.
  sackTimes.clear();
  t0 = e.s.clock->now();
  e.writeMessages(e.c, 2, 1100);
  e.s.runUntil([] { return false; }, seconds(1));
  EXPECT_EQ(sackTimes, (std::vector<int64_t>{5}));
}

TEST(AssociationSim, SecondCookieEchoIsAnsweredAgain) {
  SimPair s({.seed = 51, .logLevel = LogLevel::Debug});
  Bytes echo;
  int cookieAcks = 0;
  s.net.tap = [&](int from, const Bytes& b) {
    if (from == 0 && hasChunk(b, ctCookieEcho)) echo = b;
    if (from == 1 && hasChunk(b, ctCookieAck)) ++cookieAcks;
  };
  s.start();
  ASSERT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(5)));
  ASSERT_EQ(cookieAcks, 1);
  s.server->feedInbound(echo);  // as if the COOKIE ACK had been lost
  s.pump();
  EXPECT_EQ(cookieAcks, 2);
}

TEST(AssociationSim, InitAckWithWrongPortsIsIgnored) {
  SimPair s({.seed = 52, .logLevel = LogLevel::Debug});
  int inits = 0;
  s.net.mutate = [&](int from, Bytes& b) {
    if (from == 1 && b.size() > 12 && b[12] == ctInitAck) {
      moveSourcePort(b);
    }
    if (from == 0 && hasChunk(b, ctInit)) ++inits;
  };
  s.start();
  s.runUntil([] { return false; }, seconds(4));
  EXPECT_EQ(s.client->state(), cookieWait);
  EXPECT_TRUE(s.logs->contains("WARNING [client] handleInitAck: port mismatch"));
  EXPECT_EQ(inits, 3);  // at 0, 1 and 3 s
}

// Whatever the initiator heard while waiting for its INIT ACK (a stray INIT
// ACK, a crossing INIT), each INIT it sends again carries tag 0, so the
// handshake completes with the next good INIT ACK instead of stalling until
// T1-init gives up.
TEST(AssociationSim, RetransmittedInitAlwaysCarriesTagZero) {
  struct Case {
    const char* name;
    // Disturbs the first attempt: the first INIT ACK is changed or dropped,
    // and `inject` runs once the client has sent its first INIT.
    bool wrongPorts;
    bool crossingInit;
  };
  for (const Case& c : {Case{"INIT ACK with wrong ports", true, false}, Case{"INIT in COOKIE-WAIT", false, true}}) {
    SCOPED_TRACE(c.name);
    SimPair s({.seed = 54, .logLevel = LogLevel::Debug});
    std::vector<uint32_t> initTags;
    int initAcks = 0;
    s.net.dropFilter = [&](int from, const Bytes& b) {
      // The crossing case loses the first INIT ACK, so the client stays in
      // COOKIE-WAIT when the peer's INIT reaches it.
      return c.crossingInit && from == 1 && b.size() > 12 && b[12] == ctInitAck && initAcks++ == 0;
    };
    s.net.mutate = [&](int from, Bytes& b) {
      if (from == 0 && hasChunk(b, ctInit)) initTags.push_back(tagOf(b));
      if (c.wrongPorts && from == 1 && b.size() > 12 && b[12] == ctInitAck && initAcks++ == 0) {
        moveSourcePort(b);
      }
    };
    s.start();
    if (c.crossingInit) {
      ASSERT_TRUE(s.runUntil([&] { return initAcks > 0; }, seconds(1)));
      auto init = std::make_shared<chunkInit>();
      init->initiateTag = 0x5eed1234;
      init->advertisedReceiverWindowCredit = 1 << 20;
      init->numOutboundStreams = 16;
      init->numInboundStreams = 16;
      init->initialTSN = 1000;
      s.client->feedInbound(craft(0, init));
      s.pump();
    }
    ASSERT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(5)));
    ASSERT_GE(initTags.size(), 2u);
    for (uint32_t t : initTags) EXPECT_EQ(t, 0u);
  }
}

TEST(AssociationSim, IncomingResetWaitsForMissingData) {
  Established e({.seed = 53, .logLevel = LogLevel::Debug});
  std::optional<uint32_t> holdTSN;
  bool hold = true;
  std::vector<Bytes> held;
  std::vector<uint32_t> results;
  e.s.net.dropFilter = [&](int from, const Bytes& b) {
    if (from == 0 && hold && !dataTSNs(b).empty()) {
      held.push_back(b);
      return true;  // the server misses the client's data for now
    }
    if (from == 1 && b.size() > 12 && b[12] == ctReconfig) {
      auto p = parse(b);
      auto& rc = static_cast<chunkReconfig&>(*p.chunks[0]);
      if (auto r = std::dynamic_pointer_cast<paramReconfigResponse>(rc.paramA)) results.push_back(r->result);
    }
    return false;
  };
  e.writeMessages(e.c, 2, 500);
  ASSERT_FALSE(e.c->Close());
  ASSERT_TRUE(e.s.runUntil([&] { return !results.empty(); }, seconds(5)));
  EXPECT_EQ(results[0], reconfigResultInProgress);
  hold = false;
  Error err;
  std::vector<int> got;
  ASSERT_TRUE(e.s.runUntil([&] { return static_cast<bool>(err); }, seconds(30), [&] {
    auto g = Established::drain(e.v, &err);
    got.insert(got.end(), g.begin(), g.end());
  }));
  EXPECT_TRUE(err.is(qv::ErrEOF));
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  EXPECT_EQ(results.back(), reconfigResultSuccessPerformed);
}

TEST(AssociationSim, CloseWithUnsentDataSendsNothing) {
  Established e({.seed = 54});
  int sentAfter = 0;
  bool closing = false;
  e.s.net.tap = [&](int from, const Bytes&) {
    if (from == 0 && closing) ++sentAfter;
  };
  e.writeMessages(e.c, 5, 1000);
  closing = true;
  EXPECT_FALSE(e.s.client->Close());
  e.s.runUntil([] { return false; }, seconds(5));
  EXPECT_EQ(sentAfter, 0);
  EXPECT_EQ(e.s.client->state(), closed);
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

TEST(AssociationSim, ZeroChecksumWhenBothSidesAcceptIt) {
  SimPair s({.seed = 60, .logLevel = LogLevel::Debug, .zeroChecksum = true});
  int zeroData = 0, checkedData = 0, checkedHandshake = 0, zeroHandshake = 0;
  s.net.tap = [&](int, const Bytes& b) {
    bool zero = getU32(b.data() + 8) == 0;
    uint8_t t = b[12];
    if (t == ctInit || t == ctCookieEcho) (zero ? zeroHandshake : checkedHandshake)++;
    if (t == ctPayloadData) (zero ? zeroData : checkedData)++;
  };
  s.start();
  ASSERT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(5)));
  EXPECT_TRUE(s.logs->contains("DEBUG [client] sendZeroChecksum=true (on initAck)"));
  auto c = *s.client->OpenStream(0, PayloadTypeWebRTCString);
  auto v = *s.server->OpenStream(0, PayloadTypeWebRTCString);
  ASSERT_TRUE(c->Write(Bytes(5000, 1)).has_value());
  ASSERT_TRUE(s.runUntil([&] { return v->readReady(); }, seconds(5)));
  EXPECT_EQ(checkedHandshake, 2);
  EXPECT_EQ(zeroHandshake, 0);
  EXPECT_GT(zeroData, 0);
  EXPECT_EQ(checkedData, 0);
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

TEST(AssociationSim, AcceptQueueFullDiscardsUntilRoom) {
  Established e({.seed = 61, .logLevel = LogLevel::Debug});
  for (uint16_t id = 1; id <= 17; ++id) {
    auto st = *e.s.client->OpenStream(id, PayloadTypeWebRTCBinary);
    ASSERT_TRUE(st->Write(Bytes(1100, static_cast<uint8_t>(id))).has_value());
  }
  e.s.runUntil([] { return false; }, milliseconds(300));
  EXPECT_TRUE(e.s.logs->contains("DEBUG [server] dropped a new stream (acceptCh size: 16)"));
  EXPECT_TRUE(e.s.logs->contains("DEBUG [server] discard 0"));
  // Taking the streams makes room; the retransmitted DATA then gets through.
  std::set<uint16_t> seen;
  ASSERT_TRUE(e.s.runUntil([&] { return seen.size() == 17; }, seconds(30), [&] {
    while (auto st = e.s.server->tryAcceptStream()) seen.insert(st->StreamIdentifier());
  }));
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

// A receiver whose window filled up tells the sender as soon as reading has
// opened it again, instead of leaving it to the delayed-acknowledgement
// timer (an odd last packet would otherwise stall the transfer for 200 ms).
TEST(AssociationSim, ReadingAFullWindowSendsAWindowUpdateAtOnce) {
  Established e({.seed = 71, .logLevel = LogLevel::Debug, .serverRecvBuf = 20000});
  std::vector<uint32_t> windows;  // a_rwnd of every SACK the server sends
  e.s.net.tap = [&](int from, const Bytes& b) {
    if (from != 1 || b.size() < 16 || b[12] != ctSack) return;
    for (auto& c : parse(b).chunks)
      if (c->typ == ctSack) windows.push_back(static_cast<chunkSelectiveAck&>(*c).advertisedReceiverWindowCredit);
  };
  e.writeMessages(e.c, 30, 1000);
  // Nobody reads: the window closes and the sender holds the rest back.
  e.s.runUntil([] { return false; }, seconds(2));
  ASSERT_FALSE(windows.empty());
  ASSERT_LT(windows.back(), 20000u / 4);
  ASSERT_GT(e.s.client->bufferedAmount(), 0u);
  size_t before = windows.size();
  auto got = Established::drain(e.v);
  ASSERT_FALSE(got.empty());
  e.s.pump();  // no time passes
  ASSERT_GT(windows.size(), before);
  EXPECT_GE(windows[before], 20000u / 2);
  EXPECT_TRUE(e.s.logs->contains("DEBUG [server] receive window reopened to "));
  // Everything then arrives, in order.
  std::vector<int> all = got;
  ASSERT_TRUE(e.s.runUntil([&] { return all.size() == 30; }, seconds(10), [&] {
    for (int m : Established::drain(e.v)) all.push_back(m);
  }));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(all[i], i);
}

}  // namespace
}  // namespace qv::sctp::sim

namespace qv::sctp::sim {
namespace {

// One way bulk through random loss in both directions, over a link that
// puts packets on the wire one after another (as a real one does, so the
// receiver sees them spread out and acknowledges them as they come): how
// the lost DATA was repaired (fast retransmit or T3-rtx) and what that
// cost in simulated time. The figures are printed; the assertions are
// floors that hold with the recovery rules in force.
TEST(AssociationSim, BulkThroughRandomLossIsRepairedMostlyByFastRetransmit) {
  struct Case {
    const char* path;
    Duration delay;
    double bytesPerSecond;
    double loss;
    uint64_t seed;
    double minMBps;  // goodput floor in simulated time
  };
  const Duration wan = milliseconds(5), lan = std::chrono::microseconds(100);
  const Case cases[] = {
      {"10 ms RTT", wan, 50e6, 0, 20, 20},      {"10 ms RTT", wan, 50e6, 0.01, 21, 0.5},
      {"10 ms RTT", wan, 50e6, 0.01, 22, 0.5},  {"10 ms RTT", wan, 50e6, 0.02, 23, 0.3},
      {"10 ms RTT", wan, 50e6, 0.05, 24, 0.1},  {"0.2 ms RTT", lan, 100e6, 0.01, 21, 1},
      {"0.2 ms RTT", lan, 100e6, 0.01, 36, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(strprintf("%s, loss %.2f, %s", k.path, k.loss, seedNote(k.seed).c_str()));
    SimPair s({.seed = k.seed,
               .link = {.lossRate = k.loss, .delay = k.delay, .bytesPerSecond = k.bytesPerSecond},
               .clientRecvBuf = 1000000,
               .serverRecvBuf = 1000000});
    uint64_t resent = 0, sacks = 0, gapSacks = 0;
    std::set<uint32_t> seen;
    s.net.tap = [&](int from, const Bytes& b) {
      if (from == 0) {
        for (uint32_t t : dataTSNs(b))
          if (!seen.insert(t).second) ++resent;
        return;
      }
      for (auto& c : parse(b).chunks) {
        if (c->typ != ctSack) continue;
        ++sacks;
        if (!static_cast<chunkSelectiveAck&>(*c).gapAckBlocks.empty()) ++gapSacks;
      }
    };
    s.start();
    ASSERT_TRUE(s.runUntil([&] { return s.bothEstablished(); }, seconds(60)));
    const uint64_t droppedBefore = s.net.stats(0).dropped, sackDropsBefore = s.net.stats(1).dropped;
    const size_t n = 4u << 20;
    Flow up(k.seed, n);
    up.writer = s.client;
    up.tx = *s.client->OpenStream(0, PayloadTypeWebRTCBinary);
    up.rx = *s.server->OpenStream(0, PayloadTypeWebRTCBinary);
    const TimePoint t0 = s.clock->now();
    ASSERT_TRUE(s.runUntil([&] { return up.done(); }, std::chrono::hours(2), [&] { up.step(); }))
        << up.read << "/" << n;
    EXPECT_EQ(up.sentHex, up.gotHex);
    const double secs = std::chrono::duration<double>(s.clock->now() - t0).count();
    const double mbps = n / secs / 1e6;
    const uint64_t lost = s.net.stats(0).dropped - droppedBefore;
    const uint64_t fast = s.client->stats().nFastRetrans.load(), t3 = s.client->stats().nT3Timeouts.load();
    std::printf(
        "%s, loss %.2f, seed %llu: %.2f s simulated, %.2f MB/s; DATA packets lost %llu, chunks resent %llu, "
        "fast-rtx %llu, T3-rtx expiries %llu; SACKs %llu (with gaps %llu, lost %llu); srtt %.1f ms\n",
        k.path, k.loss, static_cast<unsigned long long>(k.seed), secs, mbps, static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(resent), static_cast<unsigned long long>(fast),
        static_cast<unsigned long long>(t3), static_cast<unsigned long long>(sacks),
        static_cast<unsigned long long>(gapSacks),
        static_cast<unsigned long long>(s.net.stats(1).dropped - sackDropsBefore), s.client->SRTT());
    EXPECT_GE(2 * fast, lost);
    EXPECT_GT(mbps, k.minMBps);
    if (k.loss == 0) {
      EXPECT_EQ(fast + t3 + resent, 0u);
    }
  }
}

}  // namespace
}  // namespace qv::sctp::sim
