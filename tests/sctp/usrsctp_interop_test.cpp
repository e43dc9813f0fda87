// Interoperability with usrsctp, an independent SCTP implementation, in
// AF_CONN mode: usrsctp's packets travel over the simulated link, and the
// test owns usrsctp's timers (usrsctp_init_nothreads + usrsctp_handle_timers),
// so one thread drives both stacks with the manual clock.
//
// Extensions: our INIT offers only RECONFIG and FORWARD-TSN and no AUTH,
// ECN or address parameters, and usrsctp's defaults keep NR-SACK and
// PKTDROP off; so against our INIT usrsctp sends none of ECN (ECNE/CWR),
// NR-SACK, PKTDROP, AUTH or ASCONF chunks, and no sysctl needs changing.
// Every packet usrsctp sends is checked below to hold only chunk types our
// parser knows.
#include <gtest/gtest.h>

#include <optional>

#if QV_HAVE_USRSCTP
#include <arpa/inet.h>
#include <usrsctp.h>
#endif

#include <cstring>
#include <thread>

#include "core/strfmt.hpp"
#include "sctp/packet/packet.hpp"
#include "sctp/common/util.hpp"
#include "sim_pair.hpp"
#include "usrsctp_io.hpp"

namespace qv::sctp::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#if QV_HAVE_USRSCTP

int connOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t);

std::string hexOf(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += strprintf("%02x", x);
  return out.empty() ? "none" : out;
}

// usrsctp is initialised once per process.
void initUsrsctp() {
  static bool done = [] {
    usrsctp_init_nothreads(0, connOutput, nullptr);
    usrsctp_sysctl_set_sctp_blackhole(2);
    // usrsctp explains its own ABORTs (why it gave up) in a Protocol
    // Violation cause instead of sending them bare.
    usrsctp_sysctl_set_sctp_diag_info_code(13);
    return true;
  }();
  (void)done;
}

// One usrsctp endpoint on side 1 of the link, our association on side 0.
class UsrsctpHarness {
 public:
  explicit UsrsctpHarness(PairOptions o)
      : clock(std::make_shared<ManualClock>()),
        net(clock, o.seed, o.link),
        logs(std::make_shared<CaptureLogs>(o.logLevel)) {
    initUsrsctp();
    usrsctp_register_address(this);
    Config c;
    c.Name = "ours";
    c.LoggerFactory = logs;
    c.Clock = clock;
    c.MaxReceiveBufferSize = 1000000;
    auto rng = std::make_shared<Rng>(o.seed);
    c.Random = [rng] { return rng->u32(); };
    ours = Association::createAssociation(c);
    std::weak_ptr<Association> w = ours;
    net.attach(0, [w](const Bytes& b) {
      if (auto a = w.lock()) a->feedInbound(b);
    });
    net.attach(1, [this](const Bytes& b) { usrsctp_conninput(this, b.data(), b.size(), 0); });
    net.tap = [this](int from, const Bytes& b) { inspect(from, b); };
  }
  ~UsrsctpHarness() {
    net.tap = nullptr;
    if (conn) usrsctp_close(conn);
    if (listener) usrsctp_close(listener);
    // Let usrsctp finish its own clean-up timers while the link still exists.
    for (int i = 0; i < 100; ++i) step();
    net.detach();
    usrsctp_deregister_address(this);
    if (!ours->readLoopEnded()) ours->Close();
  }

  void onOutput(const void* buf, size_t len) {
    const auto* p = static_cast<const uint8_t*>(buf);
    net.send(1, Bytes(p, p + len));
  }

  // Every usrsctp packet must parse with its checksum verified and hold only
  // chunk types we know; we count the ones the tests look for.
  void inspect(int from, const Bytes& b) {
    packet p;
    auto err = p.unmarshal(true, SharedBytes::copyOf(b));
    if (from == 1) {
      ++peerPackets;
      if (err) {
        ++peerBadPackets;
        lastBad = err.message();
        return;
      }
      if (getU32(b.data() + 8) == 0) ++peerZeroChecksums;
    }
    // Our own parser refuses HEARTBEAT ACK by design: look at the raw type.
    if (from == 0 && b.size() > 12 && b[12] == ctHeartbeatAck) ++ourHeartbeatAcks;
    if (err) return;
    for (auto& c : p.chunks) {
      if (from == 1 && c->typ == ctAbort && peerAbort.empty()) peerAbort = b;
      if (from == 1 && c->typ == ctHeartbeat) ++peerHeartbeats;
      if (from == 0 && c->typ == ctReconfig) ++ourReconfigs;
    }
  }

  struct socket* newSocket() {
    auto* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    EXPECT_NE(s, nullptr);
    usrsctp_set_non_blocking(s, 1);
    int on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    struct sctp_assoc_value av {};
    av.assoc_id = SCTP_FUTURE_ASSOC;
    av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_on = 1;
    ev.se_type = SCTP_STREAM_RESET_EVENT;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
    int buf = 1 << 21;
    usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    return s;
  }

  sockaddr_conn addr() {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(5000);
    a.sconn_addr = this;
    return a;
  }

  // usrsctp listens; we connect.
  void startUsrsctpServer() {
    listener = newSocket();
    auto a = addr();
    ASSERT_EQ(usrsctp_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(usrsctp_listen(listener, 1), 0);
    ours->init(true);
  }

  // We listen (passive association); usrsctp connects.
  void startUsrsctpClient() {
    ours->init(false);
    conn = newSocket();
    auto a = addr();
    ASSERT_EQ(usrsctp_bind(conn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int r = usrsctp_connect(conn, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
  }

  // Sets usrsctp's path MTU so its packets, common header included, stay
  // within our 1228-byte packets; and its heartbeat interval.
  void tunePath(uint32_t hbIntervalMs) {
    struct sctp_paddrparams pp {};
    pp.spp_assoc_id = 0;
    auto a = addr();
    std::memcpy(&pp.spp_address, &a, sizeof a);
    pp.spp_flags = SPP_PMTUD_DISABLE | (hbIntervalMs ? SPP_HB_ENABLE : 0);
    pp.spp_pathmtu = 1228 - 12;
    pp.spp_hbinterval = hbIntervalMs;
    ASSERT_EQ(usrsctp_setsockopt(conn, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp), 0) << strerror(errno);
  }

  void acceptIfListening() {
    if (conn || !listener) return;
    sockaddr_conn from{};
    socklen_t len = sizeof from;
    conn = usrsctp_accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
  }

  void pump() {
    for (int i = 0; i < 1000; ++i) {
      auto [pkts, ok] = ours->gatherOutbound();
      for (auto& p : pkts) net.send(0, std::move(p));
      if (!ok) ours->closeAssociation();
      if (pkts.empty() || !ok) return;
    }
  }

  // One step: deliveries and timers up to 10 ms ahead, usrsctp's timers too.
  void step() {
    pump();
    TimePoint due = clock->nextDue();
    Duration d = milliseconds(10);
    if (due != kNoDeadline && due - clock->now() < d) d = due - clock->now();
    clock->advance(d);
    simNs += d.count();
    uint32_t ms = static_cast<uint32_t>(simNs / 1000000);
    if (ms > 0) {
      usrsctp_handle_timers(ms);
      simNs -= int64_t(ms) * 1000000;
    }
    acceptIfListening();
  }

  bool runUntil(const std::function<bool()>& pred, Duration limit, const std::function<void()>& app = nullptr) {
    TimePoint end = clock->now() + limit;
    while (clock->now() < end) {
      if (app) app();
      pump();
      if (pred()) return true;
      TimePoint before = clock->now();
      step();
      // usrsctp judges path idleness on the real clock: keep pace with it.
      if (realTime) std::this_thread::sleep_for(clock->now() - before);
    }
    return pred();
  }

  bool peerEstablished() {
    if (!conn) return false;
    struct sctp_status st {};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(conn, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
    return st.sstat_state == SCTP_ESTABLISHED;
  }

  // Reads what usrsctp has; data bytes go to `sink`, stream reset
  // notifications are counted.
  void usrsctpRead(const std::function<void(const uint8_t*, size_t, uint32_t ppid, uint16_t sid)>& sink) {
    if (!conn) return;
    for (;;) {
      uint8_t buf[65536];
      sctp_rcvinfo info;
      int flags;
      ssize_t n = usrsctpReceive(conn, buf, info, flags);
      if (n <= 0) return;
      if (flags & MSG_NOTIFICATION) {
        auto* notif = reinterpret_cast<sctp_notification*>(buf);
        if (notif->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
          auto& ev = notif->sn_strreset_event;
          size_t nStreams = (ev.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
          for (size_t i = 0; i < nStreams; ++i) resetEvents.push_back({ev.strreset_flags, ev.strreset_stream_list[i]});
        }
        continue;
      }
      sink(buf, static_cast<size_t>(n), ntohl(info.rcv_ppid), info.rcv_sid);
    }
  }

  // Sends one message; false when usrsctp's buffer is full.
  bool usrsctpSend(const uint8_t* p, size_t n, uint16_t sid, uint32_t ppid) {
    sctp_sndinfo si{};
    si.snd_sid = sid;
    si.snd_ppid = htonl(ppid);
    ssize_t r = usrsctp_sendv(conn, p, n, nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
    return r == static_cast<ssize_t>(n);
  }

  std::shared_ptr<ManualClock> clock;
  Network net;
  std::shared_ptr<CaptureLogs> logs;
  AssociationPtr ours;
  struct socket* listener = nullptr;
  struct socket* conn = nullptr;
  int64_t simNs = 0;
  bool realTime = false;
  int peerPackets = 0, peerBadPackets = 0, peerZeroChecksums = 0, peerHeartbeats = 0, ourHeartbeatAcks = 0,
      ourReconfigs = 0;
  std::string lastBad;
  Bytes peerAbort;  // usrsctp's first ABORT packet, whole, for the failure message
  std::vector<std::pair<uint16_t, uint16_t>> resetEvents;  // flags, stream
};

int connOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  static_cast<UsrsctpHarness*>(addr)->onOutput(buf, len);
  return 0;
}

// Bulk transfer both ways on stream 0 with PPID 51, SHA-256 checked.
void transferBothWays(UsrsctpHarness& h, size_t total) {
  auto st = *h.ours->OpenStream(0, PayloadTypeWebRTCString);
  Rng genUp(101), genDown(202);
  Sha256 upSent, upGot, downSent, downGot;
  size_t upW = 0, upR = 0, downW = 0, downR = 0;
  Bytes pendingDown;
  Bytes buf(70000);
  bool ppidOk = true;
  auto app = [&] {
    while (upW < total && h.ours->bufferedAmount() < kWriteBackPressureBytes) {
      size_t n = std::min<size_t>(1 + genUp.next() % 16000, total - upW);
      Bytes m(n);
      for (auto& b : m) b = static_cast<uint8_t>(genUp.next());
      ASSERT_TRUE(st->WriteSCTP(m, PayloadTypeWebRTCString).has_value());
      upSent.update(m.data(), n);
      upW += n;
    }
    h.usrsctpRead([&](const uint8_t* p, size_t n, uint32_t ppid, uint16_t sid) {
      if (ppid != 51 || sid != 0) ppidOk = false;
      upGot.update(p, n);
      upR += n;
    });
    for (int k = 0; k < 64 && downW < total; ++k) {
      if (pendingDown.empty()) {
        size_t n = std::min<size_t>(1 + genDown.next() % 16000, total - downW);
        pendingDown.resize(n);
        for (auto& b : pendingDown) b = static_cast<uint8_t>(genDown.next());
      }
      if (!h.usrsctpSend(pendingDown.data(), pendingDown.size(), 0, 51)) break;
      downSent.update(pendingDown.data(), pendingDown.size());
      downW += pendingDown.size();
      pendingDown.clear();
    }
    while (st->readReady() && downR < total) {
      auto r = st->ReadSCTP(buf);
      ASSERT_TRUE(r.has_value()) << r.error().message() << "; usrsctp's ABORT: " << hexOf(h.peerAbort);
      if (r->second != PayloadTypeWebRTCString) ppidOk = false;
      downGot.update(buf.data(), r->first);
      downR += r->first;
    }
  };
  const TimePoint t0 = h.clock->now();
  std::optional<TimePoint> upDone, downDone;
  bool ok = h.runUntil(
      [&] {
        if (upR == total && !upDone) upDone = h.clock->now();
        if (downR == total && !downDone) downDone = h.clock->now();
        return upR == total && downR == total;
      },
      std::chrono::hours(2), app);
  auto secsTo = [&](const std::optional<TimePoint>& t) {
    return std::chrono::duration<double>(t.value_or(h.clock->now()) - t0).count();
  };
  const auto& ourStats = h.ours->stats();
  struct sctpstat peerStats {};
  usrsctp_get_stat(&peerStats);
  std::printf("usrsctp (process totals): fast-rtx chunks %u, T3 expiries %u, retransmitted chunks %u, duplicate DATA in %u\n",
              peerStats.sctps_sendfastretrans, peerStats.sctps_timodata, peerStats.sctps_sendretransdata,
              peerStats.sctps_recvdupdata);
  std::printf("simulated s: ours to usrsctp %.1f, usrsctp to ours %.1f; up %zu/%zu down %zu/%zu; ours: fast-rtx %llu, "
              "T3 %llu; link dropped %llu + %llu\n",
              secsTo(upDone), secsTo(downDone), upR, total, downR, total,
              static_cast<unsigned long long>(ourStats.nFastRetrans.load()),
              static_cast<unsigned long long>(ourStats.nT3Timeouts.load()),
              static_cast<unsigned long long>(h.net.stats(0).dropped),
              static_cast<unsigned long long>(h.net.stats(1).dropped));
  ASSERT_TRUE(ok) << "up " << upR << "/" << total << " down " << downR << "/" << total;
  EXPECT_EQ(upSent.hex(), upGot.hex());
  EXPECT_EQ(downSent.hex(), downGot.hex());
  EXPECT_TRUE(ppidOk);
  EXPECT_EQ(h.peerBadPackets, 0) << h.lastBad;
  EXPECT_EQ(h.peerZeroChecksums, 0);
}

size_t interopBytes() {
  if (const char* e = std::getenv("QV_SCTP_INTEROP_BYTES")) return std::strtoull(e, nullptr, 10);
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer (a race hunt, ten times slower) a smaller volume.
  return 8u << 20;
#else
  return 64u << 20;
#endif
}

TEST(Usrsctp, OursClientHandshakeAndBulkBothWays) {
  UsrsctpHarness h({.seed = 21});
  h.startUsrsctpServer();
  ASSERT_TRUE(h.runUntil([&] { return h.ours->state() == established && h.peerEstablished(); }, seconds(10)));
  h.tunePath(0);
  transferBothWays(h, interopBytes());
}

// The link puts packets on the wire one after another. Without a rate a
// whole burst arrives at one instant, we answer it with one SACK, and
// usrsctp's sender, short of miss indications, recovers nearly every loss by
// T3-rtx: hundreds of expiries, whose cost in simulated time also swings with
// the machine's load (usrsctp reads the real clock), so the transfer could
// miss its two-hour limit.
TEST(Usrsctp, OursClientBulkWithTwoPercentLoss) {
  UsrsctpHarness h({.seed = 22, .link = {.lossRate = 0.02, .bytesPerSecond = 50e6}});
  h.startUsrsctpServer();
  ASSERT_TRUE(h.runUntil([&] { return h.ours->state() == established && h.peerEstablished(); }, seconds(60)));
  h.tunePath(0);
  transferBothWays(h, interopBytes());
  EXPECT_GT(h.net.stats(0).dropped + h.net.stats(1).dropped, 0u);
}

TEST(Usrsctp, OursServerHandshakeAndTransfer) {
  UsrsctpHarness h({.seed = 23});
  h.startUsrsctpClient();
  ASSERT_TRUE(h.runUntil([&] { return h.ours->state() == established && h.peerEstablished(); }, seconds(10)));
  EXPECT_FALSE(*h.ours->handshakeOutcome());
  h.tunePath(0);
  transferBothWays(h, 4u << 20);
}

TEST(Usrsctp, HeartbeatFromUsrsctpIsAnswered) {
  UsrsctpHarness h({.seed = 24});
  // New associations heartbeat every 200 ms (plus RTO) instead of 30 s.
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(200);
  h.startUsrsctpServer();
  ASSERT_TRUE(h.runUntil([&] { return h.ours->state() == established && h.peerEstablished(); }, seconds(10)));
  h.tunePath(200);
  h.realTime = true;
  bool ok = h.runUntil([&] { return h.peerHeartbeats >= 2 && h.ourHeartbeatAcks >= 2; }, seconds(10));
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(30000);
  if (!ok)
    for (auto& l : h.logs->lines()) std::printf("%s\n", l.c_str());
  ASSERT_TRUE(ok) << h.peerHeartbeats << " heartbeats, " << h.ourHeartbeatAcks << " acks";
  EXPECT_TRUE(h.peerEstablished());
}

TEST(Usrsctp, StreamResetByEachSide) {
  UsrsctpHarness h({.seed = 25, .logLevel = LogLevel::Debug});
  h.startUsrsctpServer();
  ASSERT_TRUE(h.runUntil([&] { return h.ours->state() == established && h.peerEstablished(); }, seconds(10)));
  h.tunePath(0);
  // Ours resets stream 2 after three queued messages.
  auto s2 = *h.ours->OpenStream(2, PayloadTypeWebRTCString);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s2->Write(Bytes(2000, uint8_t(i))).has_value());
  ASSERT_FALSE(s2->Close());
  size_t got2 = 0;
  auto sink = [&](const uint8_t*, size_t n, uint32_t, uint16_t sid) {
    if (sid == 2) got2 += n;
  };
  ASSERT_TRUE(h.runUntil([&] { return !h.resetEvents.empty(); }, seconds(10), [&] { h.usrsctpRead(sink); }));
  EXPECT_EQ(got2, 6000u);
  EXPECT_EQ(h.resetEvents[0].second, 2);
  EXPECT_TRUE(h.resetEvents[0].first & SCTP_STREAM_RESET_INCOMING_SSN);
  // usrsctp answered with success: no RECONFIG retransmission follows.
  h.runUntil([] { return false; }, seconds(5), [&] { h.usrsctpRead(sink); });
  EXPECT_FALSE(h.logs->contains("RECONFIG chunk(s)"));

  // usrsctp resets stream 3 after two messages: we read them, then EOF.
  ASSERT_TRUE(h.usrsctpSend(reinterpret_cast<const uint8_t*>("hello"), 5, 3, 51));
  ASSERT_TRUE(h.usrsctpSend(reinterpret_cast<const uint8_t*>("world"), 5, 3, 51));
  StreamPtr s3;
  ASSERT_TRUE(h.runUntil([&] { return (s3 = h.ours->tryAcceptStream()) != nullptr; }, seconds(5)));
  std::vector<std::string> msgs;
  Error end;
  auto drain = [&] {
    Bytes buf(100);
    while (s3->readReady() && !end) {
      auto r = s3->Read(buf);
      if (!r) {
        end = r.error();
        break;
      }
      msgs.emplace_back(reinterpret_cast<char*>(buf.data()), *r);
    }
  };
  ASSERT_TRUE(h.runUntil([&] { return msgs.size() == 2; }, seconds(5), drain));
  size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> raw(len);
  auto* rs = reinterpret_cast<sctp_reset_streams*>(raw.data());
  rs->srs_assoc_id = 0;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = 3;
  ASSERT_EQ(usrsctp_setsockopt(h.conn, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(len)), 0)
      << strerror(errno);
  ASSERT_TRUE(h.runUntil([&] { return static_cast<bool>(end); }, seconds(10), drain));
  EXPECT_TRUE(end.is(qv::ErrEOF)) << end.message();
  EXPECT_EQ(msgs, (std::vector<std::string>{"hello", "world"}));
  EXPECT_TRUE(h.logs->contains("DEBUG [ours] deleting stream 3"));
}

TEST(Usrsctp, UsrsctpVerifiesChecksums) {
  UsrsctpHarness h({.seed = 26});
  h.startUsrsctpServer();
  ASSERT_TRUE(h.runUntil([&] { return h.ours->state() == established && h.peerEstablished(); }, seconds(10)));
  h.tunePath(0);
  auto st = *h.ours->OpenStream(0, PayloadTypeWebRTCString);
  // Our DATA packets get a wrong checksum: usrsctp must drop them.
  bool corrupt = true;
  h.net.mutate = [&](int from, Bytes& b) {
    if (corrupt && from == 0 && b.size() > 12 && b[12] == ctPayloadData) b[8] ^= 0x5a;
  };
  ASSERT_TRUE(st->Write(Bytes(1000, 7)).has_value());
  size_t got = 0;
  auto sink = [&](const uint8_t*, size_t n, uint32_t, uint16_t) { got += n; };
  h.runUntil([] { return false; }, seconds(3), [&] { h.usrsctpRead(sink); });
  EXPECT_EQ(got, 0u);
  corrupt = false;
  ASSERT_TRUE(h.runUntil([&] { return got == 1000; }, seconds(30), [&] { h.usrsctpRead(sink); }));
  EXPECT_GT(h.peerPackets, 0);
  EXPECT_EQ(h.peerBadPackets, 0) << h.lastBad;
  EXPECT_EQ(h.peerZeroChecksums, 0);
}

#else

TEST(Usrsctp, Interop) { GTEST_SKIP() << "usrsctp (libusrsctp-dev) is not installed"; }

#endif

}  // namespace
}  // namespace qv::sctp::sim
