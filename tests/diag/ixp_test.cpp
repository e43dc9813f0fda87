// The IXP jobs with injected pieces: neighbour table parsing, the upload
// body, the IX peer list push, the sweep and the schedule on a manual
// clock, and the local relay and the upload over an in-process tunnel.
#include "diag/ixp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "control/globals.hpp"
#include "control/tunnel_http.hpp"
#include "core/pipe.hpp"
#include "mux/session.hpp"
#include "support/log_lines.hpp"
#include "support/netns.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::LogLines;

IPAddr ip(const std::string& s) { return IPAddr::parse(s).value(); }

// ---- neighbour table ----

TEST(IXPNeighborTable, LinesAndTheirMAC) {
  struct Case {
    std::string line, mac;  // "" when the line gives none
  } cases[] = {
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 REACHABLE", "02:00:00:00:00:07"},
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 STALE", "02:00:00:00:00:07"},
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 DELAY", ""},
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 PERMANENT", ""},
      {"192.0.2.7 dev eth0 FAILED", ""},
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 router REACHABLE", "02:00:00:00:00:07"},
      {"2001:db8::7 dev eth0 lladdr 02:00:00:00:00:07 router STALE", "02:00:00:00:00:07"},
      {"fe80::7 dev eth0 lladdr 02:00:00:00:00:07 STALE", "02:00:00:00:00:07"},
      // Only lower-case MACs are taken.
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:0A REACHABLE", ""},
      // Split at single spaces: a double space is an empty part, not a problem.
      {"192.0.2.7  dev eth0 lladdr 02:00:00:00:00:07 REACHABLE", "02:00:00:00:00:07"},
      // Blanks and carriage returns around the line are trimmed.
      {"  192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 REACHABLE \r", "02:00:00:00:00:07"},
      // A tab is no separator: the first part is then no address.
      {"192.0.2.7\tdev eth0 lladdr 02:00:00:00:00:07 REACHABLE", ""},
      {"neighbour dev eth0 lladdr 02:00:00:00:00:07 REACHABLE", ""},
      {"192.0.2.7 lladdr REACHABLE", ""},
      {"192.0.2.7 lladdr 02:00:00:00:00:07 REACHABLE", "02:00:00:00:00:07"},
      // Only what follows "lladdr" counts, and the first match wins.
      {"192.0.2.7 dev eth0 02:00:00:00:00:01 REACHABLE", ""},
      {"192.0.2.7 dev eth0 02:00:00:00:00:01 lladdr 02:00:00:00:00:07 REACHABLE", "02:00:00:00:00:07"},
      {"192.0.2.7 dev eth0 lladdr junk 02:00:00:00:00:07 02:00:00:00:00:08 REACHABLE", "02:00:00:00:00:07"},
      // The state word is only looked at as the line's end.
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 NOTREACHABLE", "02:00:00:00:00:07"},
      {"192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 REACHABLE extra", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = parseNeighborTable(c.line);
    if (c.mac.empty()) {
      EXPECT_TRUE(t.empty());
    } else {
      std::string key = c.line.substr(c.line.find_first_not_of(' '));
      key = key.substr(0, key.find(' '));
      EXPECT_EQ(t, (NeighborTable{{key, c.mac}}));
    }
  }
}

TEST(IXPNeighborTable, WholeOutputLaterLinesReplaceEarlier) {
  auto t = parseNeighborTable(
      "192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 STALE\n"
      "192.0.2.8 dev eth0 INCOMPLETE\n"
      "192.0.2.9 dev eth1 lladdr 02:00:00:00:00:09 REACHABLE\r\n"
      "192.0.2.7 dev eth1 lladdr 02:00:00:00:00:77 REACHABLE\n");
  EXPECT_EQ(t, (NeighborTable{{"192.0.2.7", "02:00:00:00:00:77"}, {"192.0.2.9", "02:00:00:00:00:09"}}));
}

TEST(IXPNeighborTable, CommandOutputBothStreamsAndFailures) {
  // Standard error counts as output too.
  auto t = fetchMACAddressesWith({"sh", "-c", "echo '192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 REACHABLE' >&2"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (NeighborTable{{"192.0.2.7", "02:00:00:00:00:07"}}));

  auto failed = fetchMACAddressesWith(
      {"sh", "-c", "echo '192.0.2.7 dev eth0 lladdr 02:00:00:00:00:07 REACHABLE'; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrNeighborCommand));
  EXPECT_NE(failed.error().message().find("exit status 3"), std::string::npos) << failed.error().message();

  auto missing = fetchMACAddressesWith({"/nonexistent/ip", "neigh"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNeighborCommand));

  auto slow = fetchMACAddressesWith({"sleep", "30"}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrNeighborCommand));
}

// ---- upload body ----

TEST(IXPUpload, BodySortedByteOrderAndRTTZeroedWithTheMarker) {
  IXPResults r{
      {"2001:db8::1", {"2001:db8::1", 2500000, ""}},
      {"192.0.2.7", {"192.0.2.7", 1500000, "02:00:00:00:00:07"}},
      {"192.0.2.10", {"192.0.2.10", 42, "02:00:00:00:00:0a"}},
      {"10.0.0.2", {"10.0.0.2", 7, ""}},
  };
  struct Case {
    bool zero;
    std::string body;
  } cases[] = {
      {false,
       R"({"10.0.0.2":{"IP":"10.0.0.2","RTT":7,"MAC":""},)"
       R"("192.0.2.10":{"IP":"192.0.2.10","RTT":42,"MAC":"02:00:00:00:00:0a"},)"
       R"("192.0.2.7":{"IP":"192.0.2.7","RTT":1500000,"MAC":"02:00:00:00:00:07"},)"
       R"("2001:db8::1":{"IP":"2001:db8::1","RTT":2500000,"MAC":""}})"
       "\n"},
      {true,
       R"({"10.0.0.2":{"IP":"10.0.0.2","RTT":0,"MAC":""},)"
       R"("192.0.2.10":{"IP":"192.0.2.10","RTT":0,"MAC":"02:00:00:00:00:0a"},)"
       R"("192.0.2.7":{"IP":"192.0.2.7","RTT":0,"MAC":"02:00:00:00:00:07"},)"
       R"("2001:db8::1":{"IP":"2001:db8::1","RTT":0,"MAC":""}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ixpUploadBody(r, c.zero), c.body);
  EXPECT_EQ(ixpUploadBody({}, false), "{}\n");
}

// ---- IX peer list push ----

class IXPeerPush : public ::testing::Test {
 protected:
  void SetUp() override { knownIXPPeers.store(IXPeerList{{"192.0.2.99", true}}); }
  void TearDown() override { knownIXPPeers.store(IXPeerList{}); }
  static net::Response push(const std::string& body, const char* isGzip = nullptr) {
    net::Request req;
    req.method = "POST";
    req.url = "/update-ix-ip-list";
    if (isGzip) req.headers.set("is-gzip", isGzip);
    req.body = body;
    return updateKnownIXPPeers(req);
  }
};

TEST_F(IXPeerPush, Table) {
  const IXPeerList previous{{"192.0.2.99", true}};
  struct Case {
    std::string name, body;
    const char* isGzip;
    int status;
    std::string replyStart;  // the reply body starts so (and ends in "\n" on 500)
    std::optional<IXPeerList> list;  // nullopt: unchanged
    std::vector<std::string> logs;
  } cases[] = {
      {"plain", R"({"2001:db8::1":true,"2001:db8::2":false})", nullptr, 200, "",
       IXPeerList{{"2001:db8::1", true}, {"2001:db8::2", false}},
       {"Incoming IX Peer List!", "Got IX Peer List! (2 entries)"}},
      {"gzip", net::gzipCompress(R"({"2001:db8::3":false})"), "1", 200, "", IXPeerList{{"2001:db8::3", false}},
       {"Incoming IX Peer List! (with gzip)", "Got IX Peer List! (1 entries)"}},
      {"first value only", R"({"2001:db8::4":true} trailing junk)", nullptr, 200, "",
       IXPeerList{{"2001:db8::4", true}}, {"Incoming IX Peer List!", "Got IX Peer List! (1 entries)"}},
      {"null empties", "null", nullptr, 200, "", IXPeerList{},
       {"Incoming IX Peer List!", "Got IX Peer List! (0 entries)"}},
      {"gzip header set, plain body", R"({"2001:db8::5":true})", "yes", 200, "", std::nullopt,
       {"Incoming IX Peer List! (with gzip)", "updateKnownBGPSessions: Failed gzip gzip: invalid header"}},
      {"gzip header set, empty body", "", "1", 200, "", std::nullopt,
       {"Incoming IX Peer List! (with gzip)", "updateKnownBGPSessions: Failed gzip EOF"}},
      {"bad JSON", R"({"2001:db8::6":)", nullptr, 500, "unexpected end of JSON input", std::nullopt, {"Incoming IX Peer List!"}},
      {"wrong value type", R"({"2001:db8::7":"yes"})", nullptr, 500, "json: cannot unmarshal", std::nullopt,
       {"Incoming IX Peer List!"}},
      {"array", R"(["2001:db8::8"])", nullptr, 500, "json: cannot unmarshal", std::nullopt,
       {"Incoming IX Peer List!"}},
      {"gzip of bad JSON", net::gzipCompress("{"), "1", 500, "unexpected end of JSON input", std::nullopt,
       {"Incoming IX Peer List! (with gzip)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knownIXPPeers.store(previous);
    LogLines log;
    auto resp = push(c.body, c.isGzip);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp.body, "");
    } else {
      EXPECT_EQ(resp.body.rfind(c.replyStart, 0), 0u) << resp.body;
      ASSERT_FALSE(resp.body.empty());
      EXPECT_EQ(resp.body.back(), '\n');
      ASSERT_EQ(log.startingWith("Bad IX Peer List submitted! ").size(), 1u);
      EXPECT_EQ(log.lines().back(), "Bad IX Peer List submitted! " + resp.body.substr(0, resp.body.size() - 1));
    }
    EXPECT_EQ(*knownIXPPeers.load(), c.list.value_or(previous));
    for (const auto& l : c.logs) EXPECT_TRUE(log.has(l)) << l;
  }
}

// ---- the sweep on a manual clock ----

// Answers probes as a script says (per target, the RTTs of its answers in
// turn; the last one repeats), and records every probe with the clock's
// time. Answers are handed over with a waiting send, so a queue with no room
// still takes each of them once its collector waits again, and before the
// probe returns.
class FakeProber : public IXPProber {
 public:
  struct Probe {
    uint32_t id;
    std::string target, local;
    uint8_t ttl;
    TimePoint at;
  };
  FakeProber(std::shared_ptr<Clock> clock, std::map<std::string, std::vector<Duration>> rtts,
             std::map<std::string, std::string> types = {})
      : clock_(std::move(clock)), rtts_(std::move(rtts)), types_(std::move(types)) {}

  void send(const ReplyQueue& q, uint32_t id, const IPAddr& target, const IPAddr& local, uint8_t ttl) override {
    size_t n;
    {
      std::lock_guard lk(mu_);
      probes_.push_back({id, target.str(), local.str(), ttl, clock_->now()});
      n = answered_[target.str()]++;
    }
    auto it = rtts_.find(target.str());
    if (it == rtts_.end() || it->second.empty()) return;
    Reply r;
    r.ID = id;
    auto type = types_.find(target.str());
    r.Type = type == types_.end() ? "reply" : type->second;
    r.IP = target;
    r.RTT = it->second[std::min(n, it->second.size() - 1)];
    q->send(r);
    // A second answer passes only once the collector waits again, that is
    // once it has dealt with the first: the sweep then goes on knowing it.
    // The collector ignores this one (not a "reply").
    q->send(Reply{id, "sync", std::nullopt, Duration(0)});
  }
  void forget(const ReplyQueue& q) override {
    std::lock_guard lk(mu_);
    forgotten_.push_back(q);
  }
  std::vector<Probe> probes() const {
    std::lock_guard lk(mu_);
    return probes_;
  }
  std::vector<ReplyQueue> forgotten() const {
    std::lock_guard lk(mu_);
    return forgotten_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::map<std::string, std::vector<Duration>> rtts_;
  std::map<std::string, std::string> types_;
  mutable std::mutex mu_;
  std::vector<Probe> probes_;
  std::map<std::string, size_t> answered_;
  std::vector<ReplyQueue> forgotten_;
};

// Moves a manual clock on whenever a task sleeps on it for one of `steps`
// from now, by exactly that much, until stopped (bounded by a number of
// rounds). Matching the deadline keeps a sleeper that has not left yet from
// being taken for a new one.
class ClockDriver {
 public:
  ClockDriver(std::shared_ptr<ManualClock> clock, std::vector<Duration> steps) : clock_(std::move(clock)) {
    task_ = std::thread([this, steps] {
      for (int i = 0; i < 100000 && !stop_.load(); ++i) {
        for (Duration d : steps) {
          if (clock_->waitForSleeperUntil(clock_->now() + d, 2ms)) {
            clock_->advance(d);
            break;
          }
        }
      }
    });
  }
  ~ClockDriver() {
    stop_.store(true);
    task_.join();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

InterfaceAddr iface(const std::string& name, const std::string& addr, int prefix) {
  return InterfaceAddr{name, ip(addr), prefix};
}

// The wall clock's low 32 bits are the first identifier minus one.
constexpr uint64_t kWallNanos = (uint64_t{7} << 32) + 50;

std::shared_ptr<ManualClock> manualClock() {
  auto c = std::make_shared<ManualClock>();
  c->setWall(WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(kWallNanos))));
  return c;
}

TEST(IXPSweep, NetworksPeersLowestRTTAndMACs) {
  auto clock = manualClock();
  auto prober = std::make_shared<FakeProber>(
      clock,
      std::map<std::string, std::vector<Duration>>{
          {"192.0.2.7", {3ms, 1ms, 2ms}},  // 3 ms first, 1 ms in the second pass
          {"192.0.2.8", {5ms}},            // answers, but not as the target itself
          {"2001:db8:1::1", {2ms}},
          {"fe80::2", {1ms}},
      },
      std::map<std::string, std::string>{{"192.0.2.8", "ttl-expired"}});
  std::atomic<int> neighborReads{0};
  SweepEnv env;
  env.clock = clock;
  env.prober = prober;
  env.replyRoom = 0;  // the fake's answers pass one by one (see FakeProber)
  env.interfaces = [] {
    return Result<std::vector<InterfaceAddr>>(std::vector<InterfaceAddr>{
        iface("lo", "127.0.0.1", 8),
        iface("eth0", "192.0.2.10", 24),
        iface("eth1", "10.1.0.1", 16),        // too large: not swept
        iface("eth2", "169.254.7.1", 24),     // link-local: skipped
        iface("eth0", "fe80::10", 64),        // link-local: skipped though a peer lies in it
        iface("eth0", "2001:db8:1::10", 64),  // only the listed peers inside it
        iface("lo", "::1", 128),
    });
  };
  env.neighbors = [&]() -> Result<NeighborTable> {
    ++neighborReads;
    return NeighborTable{{"192.0.2.7", "02:00:00:00:00:07"}, {"192.0.2.200", "02:00:00:00:00:c8"}};
  };
  auto peers = std::make_shared<const IXPeerList>(IXPeerList{
      {"2001:db8:1::1", false},  // values are not consulted
      {"2001:db8:2::1", false},  // another network
      {"fe80::2", false},
      {"192.0.2.77", false},  // an IPv4 address is outside every IPv6 network
      {"not-an-address", true},
  });
  env.ixPeers = [peers] { return peers; };
  env.verbose = [] { return true; };

  LogLines log;
  ClockDriver driver(clock, {500ms, 4s});
  const TimePoint t0 = clock->now();
  auto res = pingAllInterfaces(env);
  ASSERT_TRUE(res) << res.error().message();

  EXPECT_EQ(*res, (IXPResults{
                      {"192.0.2.7", {"192.0.2.7", 1000000, "02:00:00:00:00:07"}},
                      {"2001:db8:1::1", {"2001:db8:1::1", 2000000, ""}},
                  }));
  EXPECT_TRUE(log.has("failed to parse IPv6 addr \"not-an-address\"")) << testing::PrintToString(log.lines());

  auto probes = prober->probes();
  ASSERT_EQ(probes.size(), 256u + 1 + 5 + 5);
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].id, 51 + i) << i;
    EXPECT_EQ(probes[i].ttl, 1) << i;
  }
  // The first pass: .0 to .255 from .10, paced by the bucket (burst 4 after
  // the first probe, then one every 500 ms).
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(probes[i].target, "192.0.2." + std::to_string(i));
    EXPECT_EQ(probes[i].local, "192.0.2.10");
    EXPECT_EQ(probes[i].at - t0, std::max<int64_t>(0, static_cast<int64_t>(i) - 4) * Duration(500ms)) << i;
  }
  EXPECT_EQ(probes[256].target, "2001:db8:1::1");
  EXPECT_EQ(probes[256].local, "2001:db8:1::10");
  // The second pass, after the 4 s pause: five more to each answering one.
  EXPECT_GE(probes[257].at - probes[256].at, Duration(4s));
  for (size_t i = 257; i < 262; ++i) EXPECT_EQ(probes[i].target, "192.0.2.7");
  for (size_t i = 262; i < 267; ++i) {
    EXPECT_EQ(probes[i].target, "2001:db8:1::1");
    EXPECT_EQ(probes[i].local, "2001:db8:1::10");
  }
  // Identifiers 100, 200 and 300 fall in the IPv4 pass, then one read after
  // the network; the IPv6 probe (307) is no multiple of 50.
  EXPECT_EQ(neighborReads.load(), 4);

  // The sweep's queue is retired: unregistered and closed.
  auto gone = prober->forgotten();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0]->closed());
}

// The probe driver hands replies over without waiting, often several at
// once: answers that arrive back to back all count, none is dropped while
// the collector deals with the one before.
TEST(IXPSweep, AnswersArrivingTogetherAllCount) {
  // Every probe's answer comes with the answers of the three other
  // addresses of the /30, offered the way the driver does.
  class BurstProber : public IXPProber {
   public:
    void send(const ReplyQueue& q, uint32_t id, const IPAddr&, const IPAddr&, uint8_t) override {
      for (int host = 0; host < 4; ++host) (void)q->trySend(Reply{id, "reply", IPAddr::v4(192, 0, 2, static_cast<uint8_t>(host)), 1ms});
    }
    void forget(const ReplyQueue&) override {}
  };
  SweepEnv env;
  env.prober = std::make_shared<BurstProber>();
  env.interfaces = [] {
    return Result<std::vector<InterfaceAddr>>(std::vector<InterfaceAddr>{iface("eth0", "192.0.2.1", 30)});
  };
  env.neighbors = [] { return Result<NeighborTable>(NeighborTable{}); };
  env.ixPeers = [] { return std::make_shared<const IXPeerList>(); };
  env.pingRate = 1000;
  env.settle = 200ms;  // real time: the collector has long taken every answer
  auto r = pingAllInterfaces(env);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& [ip, n] : *r) got.push_back(ip);
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.0", "192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

TEST(IXPSweep, InterfaceListFailureAndCancel) {
  auto clock = manualClock();
  SweepEnv env;
  env.clock = clock;
  env.prober = std::make_shared<FakeProber>(clock, std::map<std::string, std::vector<Duration>>{});
  const ErrorKind kBroken("interfaces broken");
  env.interfaces = [&]() -> Result<std::vector<InterfaceAddr>> { return fail(kBroken); };
  auto r = pingAllInterfaces(env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kBroken));

  // A cancel ends a sweep that waits for the bucket.
  env.interfaces = [] {
    return Result<std::vector<InterfaceAddr>>(std::vector<InterfaceAddr>{iface("eth0", "192.0.2.10", 24)});
  };
  auto ctx = Context::withCancel(backgroundOn(clock));
  std::thread canceller([&] {
    clock->waitForSleepers(1);
    ctx->cancel();
  });
  auto c = pingAllInterfaces(env, ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled));
}

// ---- the schedule ----

std::shared_ptr<net::HTTPClient> unreachableClient() {
  net::HTTPTransportOptions t;
  t.dial = [](const net::DialTarget&, const ContextPtr&) -> Result<ConnPtr> { return fail(ErrClosed); };
  return std::make_shared<net::HTTPClient>(std::make_shared<net::HTTPTransport>(t));
}

TEST(IXPSchedule, WaitsLogLinesAndRepeatAfterAFailure) {
  auto clock = manualClock();
  auto prober = std::make_shared<FakeProber>(clock, std::map<std::string, std::vector<Duration>>{
                                                        {"192.0.2.1", {1ms}},
                                                    });
  std::atomic<int> interfaceCalls{0};
  IXPJobsEnv env;
  env.sweep.clock = clock;
  env.sweep.replyRoom = 0;  // the fake's answers pass one by one (see FakeProber)
  env.sweep.interfaces = [&]() -> Result<std::vector<InterfaceAddr>> {
    if (interfaceCalls++ == 0) return fail(sysError("getifaddrs", ENOMEM));
    return std::vector<InterfaceAddr>{iface("eth0", "192.0.2.2", 30)};
  };
  env.sweep.neighbors = [] { return Result<NeighborTable>(NeighborTable{{"192.0.2.1", "02:00:00:00:00:01"}}); };
  env.proberFactory = [prober] { return Result<std::shared_ptr<IXPProber>>(prober); };
  env.client = unreachableClient();
  env.relayListen = "127.0.0.1:0";
  env.randomBelow = [](int n) {
    EXPECT_EQ(n, 90);
    return 7;
  };
  env.stop = Context::withCancel(backgroundOn(clock));

  LogLines log;
  const TimePoint t0 = clock->now();
  std::thread jobs([&] { doIXPJobs(nullptr, env); });

  // 60 s before the first sweep; it fails, so the next comes 60 s later.
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 60s));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Settings up IXPJobs", "Starting loopback HTTP listen",
                                                   "Waiting to run a IXP sweep"}));
  clock->advance(60s);
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 120s));
  EXPECT_TRUE(log.has("Failed to fetch IXP Info: getifaddrs: Cannot allocate memory"))
      << testing::PrintToString(log.lines());
  clock->advance(60s);
  // The sweep: 4 probes, the 4 s pause, one neighbour pinged five more
  // times (the fifth token comes 500 ms later).
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 124s));
  clock->advance(4s);
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 124500ms));
  clock->advance(500ms);
  // The upload fails (no tunnel here); then 30 min plus 7 random minutes.
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 124500ms + 37min)) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.startingWith("Unable to upload IXP Ping+MAC Data results: ").size(), 1u);
  EXPECT_EQ(log.count("Running IXP Ping/MAC Sweep"), 2u);
  EXPECT_EQ(prober->probes().size(), 4u + 5u);

  env.stop->cancel();
  jobs.join();
}

TEST(IXPSchedule, NoProbeProgramNoSweepsButTheRelayServes) {
  auto clock = manualClock();
  IXPJobsEnv env;
  env.sweep.clock = clock;
  const ErrorKind kMissing("exec \"mtr-packet\": No such file or directory");
  env.proberFactory = [&]() -> Result<std::shared_ptr<IXPProber>> { return fail(kMissing); };
  env.client = unreachableClient();
  env.relayListen = "127.0.0.1:0";
  env.stop = Context::withCancel(backgroundOn(clock));
  LogLines log;
  std::thread jobs([&] { doIXPJobs(nullptr, env); });
  ASSERT_TRUE(log.waitFor("Cannot start MTR sender to send ping packets! exec \"mtr-packet\": No such file or directory"));
  EXPECT_FALSE(log.has("Waiting to run a IXP sweep"));
  env.stop->cancel();
  jobs.join();
  EXPECT_EQ(log.count("Could not listen for IXP API calls: http: Server closed"), 1u);
}

// ---- the relay and the upload over an in-process tunnel ----

// The agent's tunnel session and the service's end of it, with an HTTP
// server on the service's side that records what arrives and answers with
// a status the test sets.
class InProcessService : public ::testing::Test {
 protected:
  struct Seen {
    std::string method, path, contentType, body;
  };

  void SetUp() override {
    auto [a, s] = makePipe();
    agent_ = mux::Session::client(a);
    service_ = mux::Session::server(s);
    server_ = std::make_shared<net::HTTPServer>([this](net::Request& req) {
      net::Response resp;
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.path(), req.headers.get("Content-Type"), req.body});
      resp.status = status_;
      resp.body = "service says " + std::to_string(status_);
      return resp;
    });
    serving_ = std::thread([this] {
      auto svc = service_;
      (void)server_->serve(net::funcListener(
          [svc]() -> Result<ConnPtr> {
            auto st = svc->acceptStream();
            if (!st) return fail(st.error());
            return ConnPtr(*st);
          },
          [svc] { (void)svc->close(); }));
    });
    client_ = newTunnelHTTPClient(agent_, kIXPUploadHTTPTimeout);
  }
  void TearDown() override {
    relay_.reset();
    server_->close();
    (void)service_->close();
    (void)agent_->close();
    serving_.join();
  }

  void startRelay() {
    relay_ = startIXPDataRelayLocalHTTP(client_, "127.0.0.1:0");
    ASSERT_TRUE(relay_);
  }
  Result<net::Response> local(const std::string& path, const std::string& contentType, const std::string& body) {
    net::HTTPClientOptions o;
    o.timeout = 30s;
    net::HTTPClient c(std::make_shared<net::HTTPTransport>(), o);
    return c.post("http://" + relay_->addr().address + path, contentType, body);
  }
  void setStatus(int s) {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  std::shared_ptr<mux::Session> agent_, service_;
  std::shared_ptr<net::HTTPServer> server_;
  std::thread serving_;
  std::shared_ptr<net::HTTPClient> client_;
  std::shared_ptr<IXPDataRelay> relay_;
  std::mutex mu_;
  int status_ = 200;
  std::vector<Seen> seen_;
};

TEST_F(InProcessService, RelayAnswersAsTheServiceDid) {
  startRelay();
  struct Case {
    std::string path, servicePath;
    int serviceStatus;
    int status;
    std::string body;
  } cases[] = {
      {"/ixp-unknown-packets", "/ixp-unknown-packets", 400, 400, "ACK\n"},
      {"/ixp-unknown-packets", "/ixp-unknown-packets", 200, 200, ""},
      {"/ixp-bad-packets", "/upload-ixp-bad-packets", 200, 200, ""},
      {"/ixp-bad-packets", "/upload-ixp-bad-packets", 503, 503, "ACK\n"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.serviceStatus));
    setStatus(c.serviceStatus);
    const std::string report = "report " + std::to_string(n) + std::string(1000, 'x');
    auto r = local(c.path, "application/x-test-" + std::to_string(n), report);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto s = seen();
    ASSERT_EQ(s.size(), n + 1);
    EXPECT_EQ(s[n].method, "POST");
    EXPECT_EQ(s[n].path, c.servicePath);
    EXPECT_EQ(s[n].contentType, "application/x-test-" + std::to_string(n));
    EXPECT_EQ(s[n].body, report);
    ++n;
  }
  auto other = local("/elsewhere", "text/plain", "x");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(seen().size(), n);
}

TEST_F(InProcessService, RelayServiceUnreachable) {
  startRelay();
  (void)service_->close();
  auto r = local("/ixp-unknown-packets", "text/plain", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.rfind("Post \"http://blah/ixp-unknown-packets\": ", 0), 0u) << r->body;
  EXPECT_EQ(r->body.back(), '\n');
}

TEST_F(InProcessService, RelayCannotListen) {
  startRelay();
  LogLines log;
  auto second = startIXPDataRelayLocalHTTP(client_, relay_->addr().address);
  EXPECT_FALSE(second);
  ASSERT_EQ(log.startingWith("Could not listen for IXP API calls: ").size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.anyContains("Address already in use")) << testing::PrintToString(log.lines());
}

TEST_F(InProcessService, UploadThroughTheTunnelWithAndWithoutTheMarker) {
  testsupport::TempDir dir;
  const std::string marker = dir.file("quorvane-ixp-dont-upload-rtt");
  IXPResults r{{"192.0.2.7", {"192.0.2.7", 1500000, "02:00:00:00:00:07"}}};

  setStatus(500);  // the status is not looked at
  LogLines log;
  uploadIXPData(r, *client_, marker);
  std::ofstream(marker).put('\n');
  uploadIXPData(r, *client_, marker);
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  for (const auto& x : s) {
    EXPECT_EQ(x.method, "POST");
    EXPECT_EQ(x.path, "/upload-ixp-data");
    EXPECT_EQ(x.contentType, "quorvane/ixpdata");
  }
  EXPECT_EQ(s[0].body, "{\"192.0.2.7\":{\"IP\":\"192.0.2.7\",\"RTT\":1500000,\"MAC\":\"02:00:00:00:00:07\"}}\n");
  EXPECT_EQ(s[1].body, "{\"192.0.2.7\":{\"IP\":\"192.0.2.7\",\"RTT\":0,\"MAC\":\"02:00:00:00:00:07\"}}\n");
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());

  // Both went on one stream: each answer was read to its end.
  EXPECT_EQ(client_->transport()->idleConnectionCount(), 1u);

  (void)service_->close();
  uploadIXPData(r, *client_, marker);
  ASSERT_EQ(log.startingWith("Unable to upload IXP Ping+MAC Data results: Post \"http://blah/upload-ixp-data\": ").size(),
            1u)
      << testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace qv::diag
