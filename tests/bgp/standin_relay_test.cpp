// The stand-in's service end of relayed BGP sessions: its BGP speaker on its
// own (reassembly, answers, KEEPALIVE timer, UPDATE prefixes), and the whole
// "/bgp-session-relay" and "/get-relay-token" endpoints reached the way a
// relay worker reaches them, over a real tunnel to the stand-in on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "bgp/bgp_open.hpp"
#include "control/globals.hpp"
#include "core/strfmt.hpp"
#include "mux/session.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "service/client_cert.hpp"
#include "service/session.hpp"
#include "standin/bgp_speaker.hpp"
#include "standin/lab.hpp"
#include "standin/session_push.hpp"
#include "standin/tunnel_service.hpp"
#include "tunnel/connect_session.hpp"
#include "tunnel/dialers.hpp"

namespace qv::standin {
namespace {

using namespace std::chrono_literals;

Bytes routerOpen(uint32_t as, uint16_t hold, std::vector<bgp::AddPath> addPaths = {}) {
  auto open = bgp::CraftOpenMessage(as, hold, {10, 9, 8, 7}, {{1, 1}, {2, 1}}, false, addPaths);
  // EXPECT and not ASSERT, because gtest's fatal assertions compile only in functions that return
  // void.
  EXPECT_TRUE(open);
  auto b = bgp::serialize(*open);
  EXPECT_TRUE(b);
  return *b;
}

// An UPDATE announcing IPv4 prefixes in the NLRI and IPv6 prefixes in an
// MP_REACH_NLRI; each prefix is (bytes, length), preceded by a path
// identifier when `pathID` is set.
struct Prefix {
  std::vector<uint8_t> addr;
  uint8_t bits;
};
// Assembles the message from the inside out, since the length fields depend on what follows them:
// prefixes, then attributes, then body, then header. The three fixed attributes are written even
// when both prefix lists are empty.
Bytes update(const std::vector<Prefix>& v4, const std::vector<Prefix>& v6, bool pathID = false) {
  auto nlri = [&](const std::vector<Prefix>& ps) {
    Bytes out;
    // Identifiers start again at 1 for each list, so an IPv4 and an IPv6 prefix in one message can
    // carry the same number.
    uint32_t id = 1;
    for (const auto& p : ps) {
      if (pathID) {
        // The path identifier is four bytes, highest first, so the first prefix is preceded by 0,
        // 0, 0, 1.
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
        ++id;
      }
      out.push_back(p.bits);
      // BGP sends just the bytes that the prefix length covers, rounded up: a /24 takes 3 bytes, a
      // /25 takes 4 and a /8 takes 1. `addr` must hold at least that many.
      out.insert(out.end(), p.addr.begin(), p.addr.begin() + (p.bits + 7) / 8);
    }
    return out;
  };
  Bytes attrs = {0x40, 1, 1, 0,            // ORIGIN IGP
                 0x40, 2, 0,               // AS_PATH empty
                 0x40, 3, 4, 192, 0, 2, 1};  // NEXT_HOP
  if (!v6.empty()) {
    Bytes mp = {0, 2, 1, 16};  // IPv6 unicast, next hop of 16 bytes
    for (int i = 0; i < 16; ++i) mp.push_back(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 2 ? 0x0d : i == 3 ? 0xb8 : i == 15 ? 1 : 0);
    mp.push_back(0);  // reserved
    Bytes n = nlri(v6);
    mp.insert(mp.end(), n.begin(), n.end());
    // Flag 0x90 marks the attribute optional with an extended length, so two length bytes must
    // follow. The attributes above use 0x40 and a single length byte.
    attrs.insert(attrs.end(), {0x90, 14, static_cast<uint8_t>(mp.size() >> 8), static_cast<uint8_t>(mp.size())});
    attrs.insert(attrs.end(), mp.begin(), mp.end());
  }
  // The first two zeros are the length of the withdrawn routes, so none are withdrawn. The next
  // two bytes give the size of the attributes, which is 14 when there is no IPv6 part. The NLRI
  // has no length field of its own and runs to the end of the message.
  Bytes body = {0, 0, static_cast<uint8_t>(attrs.size() >> 8), static_cast<uint8_t>(attrs.size())};
  body.insert(body.end(), attrs.begin(), attrs.end());
  Bytes n = nlri(v4);
  body.insert(body.end(), n.begin(), n.end());
  Bytes msg;
  // The writer is given the body size without the 19 header bytes.
  bgp::WriteBGPHeader(bgp::kMsgUpdate, static_cast<uint16_t>(body.size()), msg);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The lengths exercise the byte rounding: /25 needs a fourth byte of which one bit counts, while
// /8 needs a single byte. The text constants below must keep the same order, because the tests
// compare whole lists.
const std::vector<Prefix> kV4 = {{{198, 51, 100, 0}, 24}, {{203, 0, 113, 128}, 25}, {{10, 0, 0, 0}, 8}};
const std::vector<Prefix> kV6 = {{{0x20, 0x01, 0x0d, 0xb8}, 32}, {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}};
const std::vector<std::string> kV4Text = {"198.51.100.0/24", "203.0.113.128/25", "10.0.0.0/8"};
const std::vector<std::string> kV6Text = {"2001:db8::/32", "2001:db8:1::1/128"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cuts one stream of three messages into pieces of several sizes. 18, 19 and 20 lie around the
// 19-byte header, which is also a whole KEEPALIVE, so cuts fall just before, at and just after a
// message boundary.
TEST(StandinBGPReassembler, MessagesComeOutWholeHoweverTheBytesArrive) {
  Bytes stream = routerOpen(65001, 90);
  Bytes ka = keepaliveMessage(), up = update(kV4, kV6);
  stream.insert(stream.end(), ka.begin(), ka.end());
  stream.insert(stream.end(), up.begin(), up.end());
  const std::vector<size_t> expectSizes = {routerOpen(65001, 90).size(), 19, up.size()};
  for (size_t piece : {size_t(1), size_t(7), size_t(18), size_t(19), size_t(20), size_t(64), stream.size()}) {
    BGPReassembler r;
    std::vector<size_t> sizes;
    std::vector<uint8_t> types;
    for (size_t off = 0; off < stream.size(); off += piece) {
      // The last piece is clamped to what is left, as the stream length need not be a multiple of
      // the piece size.
      r.feed(std::span<const uint8_t>(stream).subspan(off, std::min(piece, stream.size() - off)));
      // One piece can complete several messages, so next() is called until it gives an empty
      // value. That means more bytes are needed and is distinct from an error. The guard keeps a
      // reassembler that never runs dry from hanging the test.
      for (int guard = 0; guard < 10; ++guard) {
        auto m = r.next();
        ASSERT_TRUE(m) << m.error().message();
        if (!*m) break;
        sizes.push_back((*m)->size());
        // The type byte follows the 16 marker bytes and the 2 length bytes, hence offset 18.
        types.push_back((**m)[18]);
      }
    }
    EXPECT_EQ(sizes, expectSizes) << "pieces of " << piece;
    EXPECT_EQ(types, (std::vector<uint8_t>{bgp::kMsgOpen, bgp::kMsgKeepalive, bgp::kMsgUpdate})) << piece;
    // Nothing may stay buffered once the last message has come out.
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(StandinBGPReassembler, BrokenHeadersBreakTheStream) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes badMarker = keepaliveMessage();
  // One wrong byte among the 16 marker bytes is enough to be refused.
  badMarker[3] = 0;
  Bytes shortLen = keepaliveMessage();
  // Byte 17 is the low half of the length. 18 is one less than the header itself, the largest
  // value that is still too small.
  shortLen[17] = 18;
  for (const auto& c : {Case{"marker", badMarker}, Case{"length below the header", shortLen}}) {
    BGPReassembler r;
    r.feed(c.bytes);
    auto m = r.next();
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().is(ErrBadBGPMessage)) << c.name;
    // After a bad header the next message boundary is unknown, so even a good KEEPALIVE must not
    // bring the stream back.
    r.feed(keepaliveMessage());
    EXPECT_FALSE(r.next()) << c.name << ": stays broken";
  }
}

// Prefixes come out in wire order: MP_REACH_NLRI sits among the attributes, ahead of the NLRI, so
// the IPv6 ones are listed first. The pairs in `pathIDs` are address family and subsequent family,
// and name those whose prefixes carry an identifier.
TEST(StandinBGPUpdate, AnnouncedPrefixes) {
  struct Case {
    const char* name;
    Bytes msg;
    std::vector<std::pair<uint16_t, uint8_t>> pathIDs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"IPv4 NLRI", update(kV4, {}), {}, kV4Text},
      {"IPv6 in MP_REACH_NLRI", update({}, kV6), {}, kV6Text},
      {"both: MP_REACH first", update(kV4, kV6), {}, concat(kV6Text, kV4Text)},
      {"with path identifiers", update(kV4, kV6, true), {{1, 1}, {2, 1}}, concat(kV6Text, kV4Text)},
      {"end of RIB (empty UPDATE)", update({}, {}), {}, {}},
  };
  for (const auto& c : cases) {
    auto got = announcedPrefixes(c.msg, c.pathIDs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  Bytes cut = update(kV4, {});
  cut.pop_back();  // the last prefix one byte short
  // The length field is corrected from 48 to 47, so the header agrees with the bytes and the error
  // has to come from the prefix: /8 promises one address byte and none is left. The high length
  // byte is zero for a message this short.
  cut[17] = static_cast<uint8_t>(cut.size());
  auto bad = announcedPrefixes(cut);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrBadBGPMessage));
}

// Runs the speaker through a whole session on invented times. The speaker offers a hold time of 90
// s and the router 30 s; the lower one counts, and a third of it gives the 10 s interval.
TEST(StandinBGPSpeaker, AnswersTheRouterOpenAndKeepsTheSessionAlive) {
  struct Case {
    const char* name;
    bool hotStart;
    std::vector<uint8_t> answer;
  };
  const Case cases[] = {
      {"relay: OPEN and KEEPALIVE", false, {bgp::kMsgOpen, bgp::kMsgKeepalive}},
      {"hot start: the agent's OPEN went already, KEEPALIVE only", true, {bgp::kMsgKeepalive}},
  };
  for (const auto& c : cases) {
    BGPSpeakerConfig cfg;
    cfg.as = 65010;
    cfg.hotStart = c.hotStart;
    BGPSpeaker sp(cfg);
    const TimePoint t0{std::chrono::hours(1)};
    // The router asks for 30 s: KEEPALIVEs every 10 s.
    auto out = sp.receive(routerOpen(65001, 30), t0);
    ASSERT_TRUE(out) << c.name;
    std::vector<uint8_t> types;
    for (const auto& m : *out) types.push_back(m[18]);
    EXPECT_EQ(types, c.answer) << c.name;
    if (!c.hotStart) {
      const Bytes& open = (*out)[0];
      // 29 bytes are the header and the fixed part of an OPEN, which keeps the fixed offsets read
      // below within the message.
      ASSERT_GE(open.size(), 29u);
      // After the header come the version at 19, the AS at 20, the hold time at 22 and the BGP
      // identifier at 24 to 27, with numbers high byte first.
      EXPECT_EQ(open[19], 4);
      EXPECT_EQ(open[20] << 8 | open[21], 65010);
      EXPECT_EQ(open[22] << 8 | open[23], 90);
      EXPECT_EQ(Bytes(open.begin() + 24, open.begin() + 28), (Bytes{198, 18, 0, 1}));
      EXPECT_EQ(open, standinOpen(cfg));
    }
    ASSERT_TRUE(sp.nextKeepalive()) << c.name;
    EXPECT_EQ(*sp.nextKeepalive(), t0 + 10s);
    // A tick before the due time sends nothing. The tick at exactly 10 s sends one KEEPALIVE and
    // moves the next one to 20 s.
    EXPECT_TRUE(sp.tick(t0 + 9s).empty());
    auto ka = sp.tick(t0 + 10s);
    ASSERT_EQ(ka.size(), 1u);
    EXPECT_EQ(ka[0], keepaliveMessage());
    EXPECT_EQ(*sp.nextKeepalive(), t0 + 20s);

    // Routes, then the router ends the session.
    Bytes more = keepaliveMessage(), up = update(kV4, {});
    more.insert(more.end(), up.begin(), up.end());
    ASSERT_TRUE(sp.receive(more, t0 + 11s));
    EXPECT_EQ(sp.updates(), 1u);
    EXPECT_EQ(sp.prefixes(), kV4Text);
    Bytes note;
    bgp::WriteBGPHeader(bgp::kMsgNotification, 2, note);
    note.insert(note.end(), {6, 2});  // Cease, administrative shutdown
    ASSERT_TRUE(sp.receive(note, t0 + 12s));
    EXPECT_TRUE(sp.over());
    // Once the session is over no KEEPALIVE is due, so a caller waiting on this time has nothing
    // left to wait for.
    EXPECT_FALSE(sp.nextKeepalive());
    EXPECT_EQ(sp.types(), (std::vector<uint8_t>{bgp::kMsgOpen, bgp::kMsgKeepalive, bgp::kMsgUpdate,
                                                bgp::kMsgNotification}));
  }
}

TEST(StandinBGPSpeaker, HotStartReadsPathIdentifiersTheRouterSends) {
  // The agent's OPEN asks to receive path identifiers for IPv4 and IPv6
  // unicast; a router that sends them uses them in its UPDATEs.
  BGPSpeakerConfig cfg;
  cfg.hotStart = true;
  BGPSpeaker sp(cfg);
  const TimePoint t0{};
  // The third number of each entry is the add-path direction: 2 is send and 3 is both, so this
  // router may send identifiers in both families. A parser not expecting them would read the bytes
  // 0, 0, 0, 1 as three /0 prefixes and the start of a /1.
  ASSERT_TRUE(sp.receive(routerOpen(65001, 90, {{1, 1, 2}, {2, 1, 3}}), t0));
  ASSERT_TRUE(sp.receive(update(kV4, kV6, true), t0));
  EXPECT_EQ(sp.prefixes(), concat(kV6Text, kV4Text));
  EXPECT_EQ(sp.problem(), "");
}

// The caps limit what is stored, not what is counted. Four messages arrive but three types are
// kept, and three UPDATEs are counted but two are kept raw.
TEST(StandinBGPSpeaker, KeepsTheStartOfALongSessionAndCountsTheRest) {
  BGPSpeakerConfig cfg;
  cfg.keepTypes = 3;
  cfg.keepUpdates = 2;
  cfg.keepPrefixes = 4;
  BGPSpeaker sp(cfg);
  Bytes in = routerOpen(65001, 90);
  for (int i = 0; i < 3; ++i) {
    Bytes u = update(kV4, {});
    in.insert(in.end(), u.begin(), u.end());
  }
  ASSERT_TRUE(sp.receive(in, TimePoint{}));
  EXPECT_EQ(sp.messages(), 4u);
  EXPECT_EQ(sp.updates(), 3u);
  EXPECT_EQ(sp.types(), (std::vector<uint8_t>{bgp::kMsgOpen, bgp::kMsgUpdate, bgp::kMsgUpdate}));
  EXPECT_EQ(sp.rawUpdates().size(), 2u);
  // Nine prefixes were announced and four are kept: three from the first UPDATE and one from the
  // second. The cap can therefore cut inside an UPDATE, and a repeated prefix is stored again.
  EXPECT_EQ(sp.prefixes(), (std::vector<std::string>{kV4Text[0], kV4Text[1], kV4Text[2], kV4Text[0]}));
}

// The stand-in's tunnel service on loopback and a client tunnel to it, as a
// relay worker has one.
class StandinRelayEndpoint : public ::testing::Test {
 protected:
  // Starts the service before the client, because the session needs its CA certificate and the
  // dialer needs the port it got. A failed ASSERT here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    TunnelOptions o;
    // Port 0 lets the system choose a free port; tcpAddress() gives the actual one.
    o.tcpListen = "127.0.0.1:0";
    o.wssListen = "";
    // Must accept the same UUID and token that `cfg` is given below.
    o.knows = [](const std::string& uuid, const std::string& token) { return uuid == "agent" && token == "t"; };
    auto s = TunnelService::start(o);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    TLSCertificate cert;
    makeClientSSLCert(cert);
    setOurClientCert(cert);
    // A process-wide flag, which TearDown resets so that it does not carry over into later tests.
    flagFasterStart = true;
    session_.EndpointUUID = "5f0e6a2c-0000-4000-8000-00000000beef";
    session_.CACerts = {svc_->caPEM()};
    LocalConfig cfg;
    cfg.UUID = "agent";
    cfg.AuthToken = "t";
    tunnel::ConnectEnv e;
    e.progress = [](std::string_view) {};
    e.exit = [](int) { ADD_FAILURE() << "assembly time limit passed"; };
    // Ignores the requested dialer list and returns a single TCP dialer to the loopback service,
    // so the tunnel has one way to connect.
    e.dialers = [this](const std::vector<tunnel::DialerSpec>&, const std::string& uuid) {
      return std::vector<tunnel::DialerPtr>{tunnel::newOutboundTCPDialer("127.0.0.1", svc_->tcpAddress(), uuid)};
    };
    auto t = tunnel::connectSession(cfg, session_, e);
    ASSERT_TRUE(t) << t.error().message();
    tunnel_ = *t;
  }
  void TearDown() override {
    // The client side closes before the service stops. Both pointers are checked because SetUp may
    // have ended early.
    if (tunnel_) (void)tunnel_->close();
    if (svc_) svc_->stop();
    flagFasterStart = false;
  }

  // The relay websocket on a new stream, as the agent's relay opens it.
  std::shared_ptr<net::WsConn> openRelay(const std::string& url) {
    // The handshake runs on a tunnel stream, so the host in the URL is never dialled; its path and
    // query are what the service sees. On failure null is returned, which callers must check.
    auto s = tunnel_->openStream();
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    auto u = net::parseURL(url);
    EXPECT_TRUE(u);
    auto ws = net::WsConn::clientHandshake(*s, *u, "http://blah/bgp-session-relay",
                                              Context::withTimeout(Context::background(), 10s));
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return nullptr;
    (void)(*ws)->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    return *ws;
  }

  // Reads until `n` whole BGP messages came back; their types.
  std::vector<uint8_t> readMessages(net::WsConn& ws, size_t n, std::vector<Bytes>* msgs = nullptr) {
    // The reassembler lives for one call, so bytes of an unfinished message are lost on return.
    // Call this once per websocket, or where the answers are known to end on a message boundary.
    BGPReassembler r;
    std::vector<uint8_t> types;
    std::vector<uint8_t> buf(4096);
    for (int guard = 0; guard < 100 && types.size() < n; ++guard) {
      auto got = ws.read(buf);
      if (!got) {
        ADD_FAILURE() << got.error().message();
        break;
      }
      r.feed(std::span<const uint8_t>(buf.data(), *got));
      // Takes out every whole message of the read, so the result can hold more than `n`. The tests
      // compare the full list, and an extra answer that arrives in the same read makes them fail.
      while (auto m = r.next()) {
        if (!*m) break;
        types.push_back((**m)[18]);
        if (msgs) msgs->push_back(**m);
      }
    }
    return types;
  }

  template <class P>
  static bool eventually(P pred) {
    // Waits about 5 s at most (500 times 10 ms), then checks one last time.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::unique_ptr<TunnelService> svc_;
  sessionConfig session_;
  TunnelSession tunnel_;
};

Result<size_t> send(net::WsConn& ws, std::span<const uint8_t> b) { return ws.write(b); }
Result<size_t> send(net::WsConn& ws, const std::string& s) {
  return ws.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST_F(StandinRelayEndpoint, RelayGetsOpenAndKeepaliveAndRecordsTheRoutes) {
  // Set before the relay is opened, so that the answer carries AS 65020, which is checked further
  // down.
  svc_->setBGPSpeaker(BGPSpeakerConfig{.as = 65020});
  auto ws = openRelay("http://blah/bgp-session-relay");
  ASSERT_TRUE(ws);
  const std::string proxy = "PROXY TCP4 192.0.2.1 192.0.2.2 40000 179\r\n";
  ASSERT_TRUE(send(*ws, proxy));
  // The OPEN split over two messages, the second also carrying the start
  // of a KEEPALIVE: messages are not BGP messages.
  Bytes open = routerOpen(65001, 90), ka = keepaliveMessage();
  // Ten bytes end inside the 16-byte marker, so not even the header is whole yet.
  ASSERT_TRUE(send(*ws, std::span<const uint8_t>(open).first(10)));
  Bytes rest(open.begin() + 10, open.end());
  rest.insert(rest.end(), ka.begin(), ka.begin() + 5);
  ASSERT_TRUE(send(*ws, rest));

  std::vector<Bytes> answer;
  EXPECT_EQ(readMessages(*ws, 2, &answer), (std::vector<uint8_t>{bgp::kMsgOpen, bgp::kMsgKeepalive}));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0][20] << 8 | answer[0][21], 65020);

  Bytes tail(ka.begin() + 5, ka.end());
  Bytes up = update(kV4, kV6);
  tail.insert(tail.end(), up.begin(), up.end());
  ASSERT_TRUE(send(*ws, tail));
  // Bytes are handled in order, so once the UPDATE is counted the OPEN and the KEEPALIVE before it
  // are in the record too.
  ASSERT_TRUE(eventually([&] {
    auto r = svc_->bgpRelays();
    return r.size() == 1 && r[0].updates == 1;
  }));
  auto rec = svc_->bgpRelays()[0];
  EXPECT_EQ(rec.proxyLine, proxy);
  EXPECT_EQ(rec.query, "");
  EXPECT_EQ(rec.target, "/bgp-session-relay");
  // Holds just the 10 bytes of the first message after the PROXY line, while `routerOpen` holds
  // the OPEN put together again.
  EXPECT_EQ(rec.firstBytes, std::string(open.begin(), open.begin() + 10));
  EXPECT_EQ(rec.routerOpen, std::string(open.begin(), open.end()));
  EXPECT_EQ(rec.types, (std::vector<uint8_t>{bgp::kMsgOpen, bgp::kMsgKeepalive, bgp::kMsgUpdate}));
  EXPECT_EQ(rec.sentTypes, (std::vector<uint8_t>{bgp::kMsgOpen, bgp::kMsgKeepalive}));
  EXPECT_EQ(rec.prefixes, concat(kV6Text, kV4Text));
  ASSERT_EQ(rec.rawUpdates.size(), 1u);
  EXPECT_EQ(rec.rawUpdates[0], std::string(up.begin(), up.end()));
  EXPECT_EQ(rec.problem, "");
  EXPECT_TRUE(rec.open);
  // The PROXY line is not part of this count.
  EXPECT_EQ(rec.bytesIn, open.size() + ka.size() + up.size());
  auto kinds = svc_->records();
  EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [](const TunnelRecord& r) { return r.kind == "bgp-relay"; }));

  (void)ws->close();
  ASSERT_TRUE(eventually([&] { return !svc_->bgpRelays()[0].open; }));
}

// The speaker is not configured here; the query in the URL is what makes it leave out its own
// OPEN.
TEST_F(StandinRelayEndpoint, HotStartAnswersWithKeepaliveOnly) {
  auto ws = openRelay("http://blah/bgp-session-relay?hot-start");
  ASSERT_TRUE(ws);
  // PROXY line, then the router's answer to the agent's OPEN in one go.
  ASSERT_TRUE(send(*ws, std::string("PROXY TCP6 2001:db8::1 2001:db8::2 179 50000\r\n")));
  Bytes in = routerOpen(65001, 90), ka = keepaliveMessage();
  in.insert(in.end(), ka.begin(), ka.end());
  ASSERT_TRUE(send(*ws, in));
  EXPECT_EQ(readMessages(*ws, 1), (std::vector<uint8_t>{bgp::kMsgKeepalive}));
  // The KEEPALIVE answer is due as soon as the OPEN is read, so the router's own KEEPALIVE may not
  // be recorded yet when the answer arrives.
  ASSERT_TRUE(eventually([&] {
    auto r = svc_->bgpRelays();
    return r.size() == 1 && r[0].types.size() == 2;
  }));
  auto rec = svc_->bgpRelays()[0];
  EXPECT_EQ(rec.query, "hot-start");
  EXPECT_EQ(rec.proxyLine, "PROXY TCP6 2001:db8::1 2001:db8::2 179 50000\r\n");
  EXPECT_EQ(rec.sentTypes, (std::vector<uint8_t>{bgp::kMsgKeepalive}));
}

// An empty answer has status 200 like an issued one, so the status alone does not tell them apart;
// the record's `ok` is true for an issued token only.
TEST_F(StandinRelayEndpoint, RelayTokenAnswersAndRecords) {
  struct Case {
    const char* name;
    RelayTokenAnswer answer;
    int status;
    size_t tokenLen;
  };
  const Case cases[] = {
      {"issued", RelayTokenAnswer::Issue, 200, 32},
      {"refused", RelayTokenAnswer::Refuse, 403, 0},
      {"empty", RelayTokenAnswer::Empty, 200, 0},
  };
  net::HTTPTransportOptions to;
  to.maxIdleConnsPerHost = 0;
  // Each connection the transport asks for becomes a new tunnel stream, whatever the target host
  // is.
  to.dial = [this](const net::DialTarget&, const ContextPtr&) -> Result<ConnPtr> {
    auto s = tunnel_->openStream();
    if (!s) return fail(s.error());
    return ConnPtr(*s);
  };
  net::HTTPClientOptions co;
  co.timeout = 10s;
  net::HTTPClient client(std::make_shared<net::HTTPTransport>(to), co);
  size_t issued = 0;
  for (const auto& c : cases) {
    svc_->setRelayTokenAnswer(c.answer);
    net::Request req;
    req.method = "POST";
    req.url = "http://blah/get-relay-token";
    req.headers.set("src-ip", "192.0.2.1");
    req.headers.set("dst-ip", "192.0.2.2");
    req.body = "the router's OPEN";
    auto r = client.do_(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body.size(), c.tokenLen) << c.name;
    if (c.tokenLen) {
      ++issued;
      EXPECT_EQ(svc_->issuedRelayTokens().back(), r->body);
    }
    auto recs = svc_->records();
    ASSERT_FALSE(recs.empty());
    const auto& last = recs.back();
    EXPECT_EQ(last.kind, "relay-token") << c.name;
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.headers.get("src-ip"), "192.0.2.1");
    EXPECT_EQ(last.headers.get("dst-ip"), "192.0.2.2");
    EXPECT_EQ(last.body, "the router's OPEN");
    EXPECT_EQ(last.ok, c.answer == RelayTokenAnswer::Issue) << c.name;
  }
  // Refused and empty answers must not add to the issued tokens, so one is expected after the
  // three cases.
  EXPECT_EQ(svc_->issuedRelayTokens().size(), issued);

  // The active sessions' form: GET with the peer's AS.
  svc_->setRelayTokenAnswer(RelayTokenAnswer::Issue);
  net::Request get;
  get.url = "http://blah/get-relay-token";
  get.headers.set("src-ip", "192.0.2.1");
  get.headers.set("dst-ip", "192.0.2.2");
  get.headers.set("peer-as", "65001");
  auto r = client.do_(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 32u);
  auto last = svc_->records().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.headers.get("peer-as"), "65001");
}

// The direction is reversed here: the service opens the stream and the test plays the agent,
// reading the raw HTTP request and writing the response by hand.
TEST_F(StandinRelayEndpoint, SessionPushReachesTheAgentPlainOrGzip) {
  BgpSessionConfig s;
  s.TheirIP = "192.0.2.1";
  s.EncMD5Password = "pw";
  for (bool gzip : {false, true}) {
    Result<net::Response> answer = fail(Error(ErrClosed));
    // The push waits for its response, which this thread has yet to write, so it needs a thread of
    // its own. `answer` is read only after join(), so it needs no lock.
    std::thread pusher([&] { answer = pushBGPSessions(*svc_, {s}, gzip, 10s); });
    auto in = tunnel_->acceptStream(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(in) << in.error().message();
    (void)(*in)->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string req;
    std::vector<uint8_t> buf(4096);
    size_t want = std::string::npos;
    for (int guard = 0; guard < 100 && req.size() != want; ++guard) {
      auto n = (*in)->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      req.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      auto end = req.find("\r\n\r\n");
      auto cl = req.find("Content-Length: ");
      // The full size is known once the headers are complete. If the blank line starts at 100 and
      // the length is 50, 100 + 4 + 50 gives 154. The 16 skips "Content-Length: ", and stoul stops
      // at the line end.
      if (end != std::string::npos && cl != std::string::npos)
        want = end + 4 + std::stoul(req.substr(cl + 16));
    }
    ASSERT_TRUE(writeString(**in, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    pusher.join();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(req.rfind("POST /update-bgp-relay-sessions HTTP/1.1\r\n", 0), 0u) << req;
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    // The header must be there for gzip and absent for plain, in either spelling.
    EXPECT_EQ(req.find("is-gzip: 1\r\n") != std::string::npos || req.find("Is-Gzip: 1\r\n") != std::string::npos, gzip)
        << req;
    if (gzip) {
      // The second argument limits the unpacked size to 1 MiB.
      auto plain = net::gunzip(body, 1 << 20);
      ASSERT_TRUE(plain);
      body = *plain;
    }
    EXPECT_EQ(body, encodeBGPSessions({s}));
  }
}

TEST(StandinSessionPush, BodyIsTheJSONArrayOfSessions) {
  BgpSessionConfig s;
  s.UUID = "u1";
  s.TheirIP = "192.0.2.1";
  s.EncMD5Password = "pw";
  std::string body = encodeBGPSessions({s});
  EXPECT_EQ(body.rfind("[{\"UUID\":\"u1\",", 0), 0u) << body;
  EXPECT_NE(body.find("\"TheirIP\":\"192.0.2.1\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"EncMD5Password\":\"pw\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"MetaData\":{\"MRTExportEnabled\":false"), std::string::npos) << body;
  EXPECT_EQ(body.back(), ']');
  // No sessions still give a valid JSON array.
  EXPECT_EQ(encodeBGPSessions({}), "[]");
}

// The router's OPEN as the readable relay report shows it.
TEST(StandinBGPOpen, SummaryNamesTheFieldsAndCapabilities) {
  // The add-path direction is 1 for receive and 3 for both, and the summary puts the two families
  // on one line.
  auto o = summariseOpen(routerOpen(65001, 90, {{1, 1, 1}, {2, 1, 3}}));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->version, 4);
  EXPECT_EQ(o->as, 65001u);
  EXPECT_EQ(o->holdTime, 90);
  EXPECT_EQ(o->identifier, "10.9.8.7");
  EXPECT_EQ(o->capabilities,
            (std::vector<std::string>{"4-octet AS 65001", "multiprotocol IPv4 unicast", "multiprotocol IPv6 unicast",
                                      "add-path IPv4 unicast receive, IPv6 unicast send/receive"}));

  // A 4-octet AS: the capability's number, not AS_TRANS from the fixed field.
  auto big = summariseOpen(routerOpen(4200000000u, 180));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->as, 4200000000u);
  EXPECT_EQ(big->holdTime, 180);
}

TEST(StandinBGPOpen, SummaryRefusesWhatIsNoWholeOpen) {
  Bytes open = routerOpen(65001, 90);
  Bytes keepalive = keepaliveMessage();
  Bytes cut(open.begin(), open.end() - 3);  // parameters run past the end
  // 28 bytes stop just before the optional parameter length at offset 28, one byte short of the
  // smallest OPEN. The KEEPALIVE is whole but of the wrong type.
  Bytes header(open.begin(), open.begin() + 28);
  for (const Bytes& b : {keepalive, cut, header}) {
    auto o = summariseOpen(b);
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().is(ErrBadBGPMessage)) << o.error().message();
  }
}

TEST(StandinLabReport, BgpRelaysReadable) {
  EXPECT_EQ(bgpRelayReport({}), "no BGP relays\n");

  BgpRelayRecord r;
  r.proxyLine = "PROXY TCP4 192.0.2.1 192.0.2.2 40000 179\r\n";
  Bytes open = routerOpen(65001, 90);
  r.routerOpen.assign(open.begin(), open.end());
  r.bytesIn = 146;
  // Equal neighbours are folded in the report, so the two UPDATEs become "UPDATE x2", while the
  // KEEPALIVEs on either side stay separate.
  r.types = {bgp::kMsgOpen, bgp::kMsgKeepalive, bgp::kMsgUpdate, bgp::kMsgUpdate, bgp::kMsgKeepalive};
  r.updates = 2;
  r.prefixes = {"198.51.100.0/24", "2001:db8::/32"};
  r.sentTypes = {bgp::kMsgOpen, bgp::kMsgKeepalive};
  BgpRelayRecord hot;
  hot.query = "hot-start";
  hot.open = false;
  hot.proxyLine = "PROXY TCP4 192.0.2.1 192.0.2.2 179 40001\r\n";
  for (int i = 0; i < 25; ++i) hot.prefixes.push_back(strprintf("10.%d.0.0/16", i));
  hot.problem = "bgp: bad message: marker is not all ones";

  std::string report = bgpRelayReport({r, hot});
  for (const char* want : {
           "BGP relay 1 (open, the router connected)\n",
           "  PROXY line:         \"PROXY TCP4 192.0.2.1 192.0.2.2 40000 179\\r\\n\"\n",
           "  router's OPEN:      version 4, AS 65001, hold time 90 s, BGP identifier 10.9.8.7\n",
           "                      multiprotocol IPv6 unicast\n",
           "  from the router:    146 bytes: OPEN, KEEPALIVE, UPDATE x2, KEEPALIVE\n",
           "  UPDATEs:            2, announcing 2 prefixes\n                      198.51.100.0/24\n"
           "                      2001:db8::/32\n",
           "  to the router:      OPEN, KEEPALIVE\n",
           "BGP relay 2 (ended, dialled by the agent: hot-start)\n",
           "  router's OPEN:      none yet\n",
           "  from the router:    0 bytes: none\n",
           "                      10.19.0.0/16\n                      ... and 5 more\n",
           "  problem:            bgp: bad message: marker is not all ones\n",
       })
    EXPECT_NE(report.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << report;
  EXPECT_EQ(report.find("10.20.0.0/16"), std::string::npos) << report;
}

}  // namespace
}  // namespace qv::standin
