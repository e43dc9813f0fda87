// The tunnel assembly: the dialer list per relay and local address, the time
// limit on the manual clock, and the whole assembly against the stand-in's
// relays and tunnel service over loopback (AUTH accepted, refused, "OK\n",
// worker identity, backend connections cut while data flows).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "control/globals.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "mux/session.hpp"
#include "service/client_cert.hpp"
#include "service/session.hpp"
#include "standin/tunnel_service.hpp"
#include "tunnel/connect_session.hpp"
#include "tunnel/dialers.hpp"

namespace qv::tunnel {
namespace {

using Kind = DialerSpec::Kind;

// Collects log lines for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_ += l;
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

sessionConfig relays(std::vector<std::pair<std::string, bool>> list) {
  sessionConfig s;
  s.EndpointUUID = "0b7c9d8e-1111-4222-8333-944455556666";
  for (auto& [uri, weird] : list) s.RelayList.push_back({uri, weird});
  return s;
}

const std::vector<std::string> kV4V6 = {"127.0.0.1", "::1", "192.0.2.10", "fe80::1", "2001:db8::10", "169.254.3.4"};

TEST(DialerPlan, RelayURIsTimesLocalAddresses) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> relays;
    bool allowWeird, socks;
    InterfaceAddrs locals;
    std::vector<DialerSpec> want;
  };
  const std::vector<Case> cases = {
      {"IPv4 tcp relay: only the IPv4 global address",
       {{"tcp://198.51.100.1:443", false}}, false, false, kV4V6,
       {{Kind::TCP, "192.0.2.10", "198.51.100.1:443"}}},
      {"IPv4 tcp relay with the SOCKS5 marker: the SOCKS5 route first",
       {{"tcp://198.51.100.1:443", false}}, false, true, kV4V6,
       {{Kind::TCP, "255.255.255.255", "198.51.100.1:443"}, {Kind::TCP, "192.0.2.10", "198.51.100.1:443"}}},
      {"wss relay: every global address, whatever the family",
       {{"wss://relay.example:8443/ws", false}}, false, false, kV4V6,
       {{Kind::Websocket, "192.0.2.10", "wss://relay.example:8443/ws"},
        {Kind::Websocket, "2001:db8::10", "wss://relay.example:8443/ws"}}},
      {"IPv6 sctp relay: only the IPv6 global address",
       {{"sctp://[2001:db8::1]:9899", false}}, false, false, kV4V6,
       {{Kind::SCTP, "2001:db8::10", "[2001:db8::1]:9899"}}},
      {"relay by name counts as not IPv4",
       {{"TCP://relay.example:443", false}}, false, false, kV4V6,
       {{Kind::TCP, "2001:db8::10", "relay.example:443"}}},
      {"Weird relay skipped without allowWeird",
       {{"tcp://198.51.100.1:443", true}, {"tcp://198.51.100.2:443", false}}, false, false, kV4V6,
       {{Kind::TCP, "192.0.2.10", "198.51.100.2:443"}}},
      {"Weird relay used with allowWeird",
       {{"tcp://198.51.100.1:443", true}}, true, false, kV4V6,
       {{Kind::TCP, "192.0.2.10", "198.51.100.1:443"}}},
      {"unknown scheme adds nothing",
       {{"quic://198.51.100.1:443", false}}, false, false, kV4V6, {}},
      {"no interface list: 0.0.0.0 once per relay",
       {{"tcp://198.51.100.1:443", false}, {"wss://198.51.100.1:8443/", false}, {"sctp://198.51.100.1:9899", false}},
       false, false, std::nullopt,
       {{Kind::TCP, "0.0.0.0", "198.51.100.1:443"},
        {Kind::Websocket, "0.0.0.0", "wss://198.51.100.1:8443/"},
        {Kind::SCTP, "0.0.0.0", "198.51.100.1:9899"}}},
      {"only loopback and link-local: nothing",
       {{"wss://198.51.100.1:8443/", false}}, false, false,
       std::vector<std::string>{"127.0.0.1", "::1", "fe80::2", "169.254.1.1"}, {}},
      {"order: relays in list order, addresses in listed order",
       {{"tcp://198.51.100.1:443", false}, {"tcp://198.51.100.2:443", false}}, false, false,
       std::vector<std::string>{"192.0.2.10", "192.0.2.11"},
       {{Kind::TCP, "192.0.2.10", "198.51.100.1:443"}, {Kind::TCP, "192.0.2.11", "198.51.100.1:443"},
        {Kind::TCP, "192.0.2.10", "198.51.100.2:443"}, {Kind::TCP, "192.0.2.11", "198.51.100.2:443"}}},
  };
  for (const auto& c : cases) {
    auto got = planDialers(relays(c.relays), c.allowWeird, c.socks, c.locals);
    std::string gotText, wantText;
    for (auto& d : got) gotText += describe(d) + "\n";
    for (auto& d : c.want) wantText += describe(d) + "\n";
    EXPECT_EQ(gotText, wantText) << c.name;
  }
}

TEST(DialerPlan, UnparseableRelaysAreLoggedAndSkipped) {
  LogCapture log;
  auto got = planDialers(relays({{"wss://relay.example/ws", false},
                                 {"tcp://198.51.100.1", false},
                                 {"::not a url", false},
                                 {"tcp://198.51.100.1:443", false}}),
                         false, false, std::vector<std::string>{"192.0.2.10"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (DialerSpec{Kind::TCP, "192.0.2.10", "198.51.100.1:443"}));
  auto text = log.text();
  EXPECT_NE(text.find("unparseable relay host: wss://relay.example/ws / "), std::string::npos) << text;
  EXPECT_NE(text.find("unparseable relay host: tcp://198.51.100.1 / "), std::string::npos) << text;
  EXPECT_NE(text.find("unparseable relay URI: ::not a url / "), std::string::npos) << text;
}

TEST(DialerPlan, InterfaceListingFindsLoopback) {
  auto addrs = listInterfaceAddrs();
  ASSERT_TRUE(addrs.has_value());
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
}

// Progress markers collected from one assembly.
struct Markers {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      text += s;
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

TEST(ConnectSession, TimeLimitOnTheManualClockEndsTheAssembly) {
  // Only Weird relays: no dialers, the SCTP handshake cannot complete, and
  // the watcher's limit (60 s of the injected clock) ends the process.
  LogCapture log;
  auto clock = std::make_shared<ManualClock>();
  Markers markers;
  std::mutex mu;
  std::vector<int> exits;
  ConnectEnv env;
  env.clock = clock;
  env.progress = markers.sink();
  env.interfaceAddrs = [] { return InterfaceAddrs(std::vector<std::string>{"192.0.2.10"}); };
  env.exit = [&](int status) {
    std::lock_guard lk(mu);
    exits.push_back(status);
  };
  flagFasterStart = true;
  LocalConfig cfg;
  cfg.UUID = "u";
  cfg.AuthToken = "t";
  auto session = relays({{"tcp://198.51.100.1:443", true}});
  Result<TunnelSession> result = fail(Error(ErrClosed));
  std::thread t([&] { result = connectSession(cfg, session, env); });
  // 59 s are not enough; the 60th second is.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(59));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(exits.empty());
  }
  clock->advance(std::chrono::seconds(1));
  t.join();
  flagFasterStart = false;
  std::lock_guard lk(mu);
  ASSERT_EQ(exits, std::vector<int>{1});
  EXPECT_NE(log.text().find("Took too long to connect to infra!"), std::string::npos);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(markers.get().rfind("\nConnecting to infra [BUILD] [FCC-SCTP] (0) ", 0), 0u) << markers.get();
}

// The stand-in's relays and tunnel service on loopback, and an assembly
// whose one dialer goes to its TCP relay.
class AssemblyAgainstStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::TunnelOptions o;
    o.tcpListen = "127.0.0.1:0";
    o.wssListen = "127.0.0.1:0";
    o.knows = [](const std::string& uuid, const std::string& token) { return uuid == "the-uuid" && token == "the-token"; };
    auto s = standin::TunnelService::start(o);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    TLSCertificate cert;
    makeClientSSLCert(cert);
    setOurClientCert(cert);
    session_.EndpointUUID = "5f0e6a2c-0000-4000-8000-00000000abcd";
    session_.CACerts = {svc_->caPEM()};
    session_.RelayList = {{"tcp://" + svc_->tcpAddress(), false}};
    cfg_.UUID = "the-uuid";
    cfg_.AuthToken = "the-token";
  }
  void TearDown() override {
    if (tunnel_) (void)tunnel_->close();
    svc_->stop();
    flagFasterStart = false;
  }
  // Dialers straight to the stand-in's relays (the plan would skip loopback).
  ConnectEnv env(bool wss = false) {
    ConnectEnv e;
    e.progress = markers_.sink();
    // Every assembly is a new session with a new endpoint UUID.
    session_.EndpointUUID = strprintf("5f0e6a2c-0000-4000-8000-%012d", ++sessions_);
    // Should the time limit pass, the assembly fails instead of ending the test.
    e.exit = [](int) { ADD_FAILURE() << "assembly time limit passed"; };
    e.dialers = [this, wss](const std::vector<DialerSpec>&, const std::string& uuid) {
      std::vector<DialerPtr> d{newOutboundTCPDialer("127.0.0.1", svc_->tcpAddress(), uuid)};
      if (wss) d.push_back(newOutboundWsDialer("127.0.0.1", "wss://" + svc_->wssAddress() + "/relay", uuid));
      return d;
    };
    return e;
  }
  Result<TunnelSession> connect(bool wss = false) {
    auto r = connectSession(cfg_, session_, env(wss));
    if (r) tunnel_ = *r;
    return r;
  }

  // A relay token fetched over the agent's tunnel ("" on failure).
  std::string fetchRelayToken() {
    auto s = tunnel_->openStream();
    if (!s) return "";
    if (!writeString(**s, "POST /get-relay-token HTTP/1.1\r\nHost: blah\r\nContent-Length: 0\r\n\r\n")) return "";
    std::string resp;
    std::vector<uint8_t> buf(4096);
    while (resp.find("\r\n\r\n") == std::string::npos || resp.size() < resp.find("\r\n\r\n") + 4 + 32) {
      auto n = (*s)->read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().message() << ": " << resp;
        return "";
      }
      resp.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    (void)(*s)->close();
    return resp.substr(resp.find("\r\n\r\n") + 4);
  }

  std::unique_ptr<standin::TunnelService> svc_;
  sessionConfig session_;
  LocalConfig cfg_;
  Markers markers_;
  TunnelSession tunnel_;
  int sessions_ = 0;
};

TEST_F(AssemblyAgainstStandin, AuthenticatedTunnelWithMarkersInOrder) {
  auto r = connect(/*wss=*/true);
  ASSERT_TRUE(r) << r.error().message();
  // The probe's hand-over to its collector never blocks, so a success that
  // arrives while the collector is busy with the other one is dropped: a
  // loaded machine may count one working relay instead of two.
  const std::string m = markers_.get();
  EXPECT_TRUE(m == "\nConnecting to infra [BUILD] [FCC-SCTP] (2) [MULTIPLEX] [AUTH] [DONE] \n" ||
              m == "\nConnecting to infra [BUILD] [FCC-SCTP] (1) [MULTIPLEX] [AUTH] [DONE] \n")
      << m;
  auto recs = svc_->records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].kind, "auth");
  EXPECT_TRUE(recs[0].ok);
  EXPECT_EQ(recs[0].body, "the-uuid");
  EXPECT_TRUE(svc_->connected());
}

TEST_F(AssemblyAgainstStandin, FasterStartSkipsTheProbe) {
  flagFasterStart = true;
  auto r = connect();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(markers_.get(), "\nConnecting to infra [BUILD] [FCC-SCTP] (0) [MULTIPLEX] [AUTH] [DONE] \n");
}

TEST_F(AssemblyAgainstStandin, DebugConnectionsAddsTheSCTPMarkerAndTheSessionUUID) {
  LogCapture log;
  debugConnectionFlag = true;
  flagFasterStart = true;
  auto r = connect();
  debugConnectionFlag = false;
  ASSERT_TRUE(r) << r.error().message();
  // "SCTP(<MTU> -<SRTT>) " between the probe count and the multiplexer.
  auto m = markers_.get();
  const std::string head = "\nConnecting to infra [BUILD] [FCC-SCTP] (0) SCTP(1228 -";
  ASSERT_EQ(m.rfind(head, 0), 0u) << m;
  auto close = m.find(") ", head.size());
  ASSERT_NE(close, std::string::npos) << m;
  std::string srtt = m.substr(head.size(), close - head.size());
  EXPECT_FALSE(srtt.empty());
  EXPECT_EQ(srtt.find_first_not_of("0123456789.e+-"), std::string::npos) << srtt;
  EXPECT_EQ(m.substr(close), ") [MULTIPLEX] [AUTH] [DONE] \n");
  EXPECT_NE(log.text().find("Temp Session UUID: " + session_.EndpointUUID), std::string::npos) << log.text();
}

TEST_F(AssemblyAgainstStandin, RefusedAuthentication) {
  struct Case {
    const char* name;
    standin::AuthAnswer answer;
    std::string uuid;
  };
  const Case cases[] = {
      {"service refuses", standin::AuthAnswer::Refuse, "the-uuid"},
      {"\"OK\\n\" is not \"OK\"", standin::AuthAnswer::OKNewline, "the-uuid"},
      {"unknown identity", standin::AuthAnswer::Accept, "someone-else"},
  };
  for (const auto& c : cases) {
    markers_.text.clear();
    svc_->setAuth(c.answer);
    cfg_.UUID = c.uuid;
    auto r = connectSession(cfg_, session_, env());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errAuthRejected)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "auth rejected by quorvane endpoint");
    EXPECT_EQ(markers_.get(), "\nConnecting to infra [BUILD] [FCC-SCTP] (1) [MULTIPLEX] [AUTH] [NOAUTH] \n") << c.name;
  }
}

TEST_F(AssemblyAgainstStandin, WorkerIdentityUsesTheRelayToken) {
  // The agent fetches a relay token over its tunnel; a worker then
  // authenticates with "relay" and that token.
  ASSERT_TRUE(connect());
  std::string token = fetchRelayToken();
  ASSERT_EQ(token.size(), 32u);

  LocalConfig worker;
  worker.UUID = "relay";
  worker.AuthToken = token;
  auto w = connectSession(worker, session_, env());
  ASSERT_TRUE(w) << w.error().message();
  (void)(*w)->close();
  // The token is good once.
  auto again = connectSession(worker, session_, env());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errAuthRejected));
}

TEST_F(AssemblyAgainstStandin, WorkerTunnelLeavesControlRequestsWithTheAgent) {
  // A relay worker's tunnel authenticates after the agent's; the service's
  // control streams must still reach the agent, which serves them.
  ASSERT_TRUE(connect());
  TunnelSession agent = tunnel_;
  std::string token = fetchRelayToken();
  ASSERT_EQ(token.size(), 32u);
  LocalConfig worker;
  worker.UUID = "relay";
  worker.AuthToken = token;
  auto w = connectSession(worker, session_, env());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(svc_->connected());

  for (const char* what : {"first", "second"}) {
    auto out = svc_->openStream();
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(writeString(**out, what));
    auto in = agent->acceptStream(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(in) << what << ": the agent's tunnel got no stream: " << in.error().message();
    std::vector<uint8_t> buf(16);
    auto n = (*in)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), what);
    (void)(*out)->close();
  }
  (void)(*w)->close();
}

TEST_F(AssemblyAgainstStandin, BackendConnectionsCutWhileDataFlowsLoseNothing) {
  auto r = connect(/*wss=*/true);
  ASSERT_TRUE(r) << r.error().message();
  auto s = tunnel_->openStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(writeString(**s, "GET /echo HTTP/1.1\r\nHost: blah\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n"));
  std::string head;
  std::vector<uint8_t> buf(64 * 1024);
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = (*s)->read(std::span<uint8_t>(buf.data(), 1));
    ASSERT_TRUE(n);
    head.push_back(static_cast<char>(buf[0]));
  }
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

  constexpr size_t kTotal = 4 << 20;
  std::vector<uint8_t> sent(kTotal);
  std::mt19937 rng(7);
  for (auto& b : sent) b = static_cast<uint8_t>(rng());
  // One backend connection (of the two) is cut after every megabyte; the
  // other carries on while the agent redials.
  std::atomic<int> cuts{0};
  Error writeErr;
  std::thread writer([&] {
    for (size_t off = 0; off < kTotal && !writeErr; off += 16384) {
      writeErr = writeAll(**s, std::span<const uint8_t>(sent.data() + off, std::min<size_t>(16384, kTotal - off)));
      if (off % (1 << 20) == 0 && svc_->liveBackends() == 2 && svc_->killOneBackend()) cuts++;
    }
  });
  std::vector<uint8_t> got;
  got.reserve(kTotal);
  (void)(*s)->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(120));
  Error readErr;
  while (got.size() < kTotal) {
    auto n = (*s)->read(buf);
    if (!n) {
      readErr = n.error();
      (void)(*s)->close();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  ASSERT_FALSE(readErr) << readErr.message() << " after " << got.size();
  ASSERT_FALSE(writeErr) << writeErr.message();
  EXPECT_TRUE(got == sent);
  EXPECT_GE(cuts.load(), 1);
  EXPECT_GE(svc_->backendConnections(), 2u + cuts.load());  // the cut connections were redialled
}

// The stand-in's backend killer closes the longest-lived connection of the
// tunnel every period, but never the last `keep` of them: the tunnel keeps
// a path and carries on while the agent redials.
TEST_F(AssemblyAgainstStandin, BackendKillerLeavesTheLastPathAlone) {
  // Polls `fn` for up to 10 s.
  auto within = [](auto fn) {
    for (int i = 0; i < 200; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fn();
  };
  auto r = connect(/*wss=*/true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(within([&] { return svc_->liveBackends() == 2; }));
  svc_->setBackendKiller(std::chrono::milliseconds(100), /*keep=*/1);
  ASSERT_TRUE(within([&] { return svc_->killedBackends() >= 1; }));
  // One period after another passes with one connection up: it stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GE(svc_->liveBackends(), 1u);
  svc_->setBackendKiller(Duration::zero());
  EXPECT_EQ(fetchRelayToken().size(), 32u);
}

}  // namespace
}  // namespace qv::tunnel
