// Relayed BGP sessions end to end: BIRD 2 as the operator's router in one
// network namespace; the real lab agent program and the whole stand-in of
// the service (web API, relay, tunnel service with its BGP speaker) in the
// other, joined by a veth pair. BIRD reaching Established proves that the
// bytes crossed the agent, its relay worker and the tunnel both ways; the
// stand-in's record proves what the service received.
//
// Needs root, network namespaces and BIRD 2 (bird, birdc); skipped without.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "bgp/bgp_open.hpp"
#include "control/bgp_sessions.hpp"
#include "core/json.hpp"
#include "standin/lab.hpp"
#include "standin/session_push.hpp"
#include "support/bird.hpp"
#include "support/lab_agent.hpp"
#include "support/lab_fixture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::NetnsPair;
using testsupport::readFile;

constexpr uint32_t kServiceAS = 65000;  // the stand-in's speaker, BIRD's neighbour AS
constexpr uint32_t kBirdAS = 65001;
const std::string kAgentUUID = "6c1f2e3d-4b5a-4968-8776-a5b4c3d2e1f0";
// Distinctive, so that a leak into a log line cannot be a coincidence.
const std::string kAgentToken = "e2e-agent-token-5d41402abc4b2a76";
const std::string kMD5Password = "md5-pass-7e57c0de";
const std::vector<std::string> kBirdRoutes = {"198.51.100.0/24", "203.0.113.0/24"};
// The active sessions' waits (300 s + 10 s + 10 s before the first attempt)
// divided by this in the lab build.
constexpr int kUnpassiveScale = 100;

// Waits look at birdc (a process each time) no more often than this.
constexpr auto kPoll = 100ms;

struct BirdOptions {
  std::string password;  // "" = no TCP MD5
  bool passive = false;
  uint32_t neighbourAS = kServiceAS;
};

class BirdRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::birdUnavailable()) GTEST_SKIP() << *why;
    auto p = NetnsPair::create("rly");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
    // Namespace A holds the agent and the service, B the router.
    ::mkdir(dir_.file("tmp").c_str(), 0755);  // the lab agent's /tmp (worker sockets, markers)
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "agent standard error:\n" << readFile(err()) << "\n";
      if (bird_.started()) std::cerr << "bird:\n" << protocols() << "\n" << bird_.log() << "\n";
    }
    agent_.reset();
    bird_.stop();
    // Deleting the namespaces ends the relay workers as well.
    pair_.reset();
    if (lab_) lab_->stop();
  }

  std::string agentIP() const { return pair_->aIPv4(); }
  std::string birdIP() const { return pair_->bIPv4(); }
  std::string err() const { return dir_.file("agent.err"); }
  std::string out() const { return dir_.file("agent.out"); }

  void startLab(std::map<std::string, std::string> features) {
    standin::LabOptions o;
    o.dir = dir_.file("lab");
    o.relayIP = agentIP();
    o.wss = false;
    o.controlSocket = false;
    o.features = std::move(features);
    auto l = pair_->runIn(pair_->nsA(), [&] { return standin::Lab::start(o); });
    ASSERT_TRUE(l) << "cannot enter the agent's namespace";
    ASSERT_TRUE(*l) << l->error().message();
    lab_ = std::move(**l);
    lab_->tunnel().setBGPSpeaker(standin::BGPSpeakerConfig{.as = kServiceAS});
  }

  void startAgent(std::vector<std::string> extraEnv = {}) {
    // The overload test must not refuse BIRD because the machine that runs
    // the suite is busy (its load average counts every test).
    extraEnv.push_back("QUORVANE_LAB_CPUS=64");
    testsupport::LabAgentRun run{.program = testsupport::kLabAgentProgram,
                                 .dir = dir_.path(),
                                 .caFile = lab_->caFile(),
                                 .identity = kAgentUUID + ":" + kAgentToken,
                                 .env = std::move(extraEnv),
                                 .outFile = out(),
                                 .errFile = err()};
    auto a = pair_->runIn(pair_->nsA(), [&] { return testsupport::startLabAgent(run); });
    ASSERT_TRUE(a) << "cannot enter the agent's namespace";
    agent_ = std::move(*a);
    ASSERT_TRUE(eventually([&] { return readFile(out()).find("[DONE]") != std::string::npos; }, 60s, kPoll))
        << readFile(out()) << "\n" << readFile(err());
    ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 10s, kPoll));
  }
  bool agentRunning() { return agent_ && !agent_->wait(0ms).has_value(); }
  // A build whose relay is missing says so and runs on without it.
  bool relayMissing() const { return readFile(err()).find(" is not built yet") != std::string::npos; }
  // Waits for BIRD's session to come up; gives up early when the agent ends
  // or has no relay.
  bool birdEstablishedWithin(std::chrono::milliseconds limit) {
    eventually([&] { return birdEstablished() || !agentRunning() || relayMissing(); }, limit, kPoll);
    EXPECT_TRUE(agentRunning()) << "the agent ended";
    EXPECT_FALSE(relayMissing()) << "this agent build has no BGP relay";
    return birdEstablished();
  }

  void pushSessions(const std::string& password) {
    BgpSessionConfig s;
    s.UUID = "0f4e5d6c-7b8a-4998-a1b2-c3d4e5f60718";
    s.OurASN = kServiceAS;
    s.TheirASN = kBirdAS;
    s.OurIP = agentIP();
    s.TheirIP = birdIP();
    s.EncMD5Password = password;
    s.Desc = "BIRD in its namespace";
    auto r = standin::pushBGPSessions(lab_->tunnel(), {s}, /*gzip=*/true);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  void startBird(const BirdOptions& b) {
    testsupport::BirdConfig c{.address = birdIP(),
                              .as = kBirdAS,
                              .neighbour = agentIP(),
                              .neighbourAS = b.neighbourAS,
                              .routes = kBirdRoutes,
                              .timers = {"connect delay time 1;", "connect retry time 2;", "error wait time 1, 4;"},
                              .password = b.password,
                              .passive = b.passive};
    if (auto e = bird_.start(pair_->nsB(), c)) FAIL() << e.message();
  }

  std::string protocols() const { return bird_.protocols(); }
  bool birdEstablished() const { return bird_.inState("Established"); }

  std::vector<standin::TunnelRecord> recordsOf(const std::string& kind) const {
    std::vector<standin::TunnelRecord> out;
    for (auto& r : lab_->tunnel().records())
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  // Waits for a relay whose UPDATEs carried BIRD's routes; returns it.
  std::optional<standin::BgpRelayRecord> relayWithRoutes(std::chrono::milliseconds limit) {
    std::optional<standin::BgpRelayRecord> found;
    eventually(
        [&] {
          for (const auto& r : lab_->tunnel().bgpRelays()) {
            bool all = true;
            for (const auto& want : kBirdRoutes)
              all = all && std::find(r.prefixes.begin(), r.prefixes.end(), want) != r.prefixes.end();
            if (all) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit, kPoll);
    return found;
  }

  // No line of the agent and its workers holds a secret: the MD5 password,
  // the agent's token, any relay token the service issued.
  void expectNoSecretsLogged() {
    std::vector<std::pair<std::string, std::string>> secrets = {{"the MD5 password", kMD5Password},
                                                                {"the agent's token", kAgentToken}};
    for (const auto& t : lab_->tunnel().issuedRelayTokens()) secrets.emplace_back("a relay token", t);
    for (const auto& file : {err(), out()}) {
      std::istringstream in(readFile(file));
      int n = 0;
      for (std::string line; std::getline(in, line);) {
        ++n;
        for (const auto& [what, secret] : secrets)
          EXPECT_EQ(line.find(secret), std::string::npos) << file << " line " << n << " holds " << what << ": " << line;
      }
    }
  }

  testsupport::TempDir dir_;
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<standin::Lab> lab_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
  testsupport::Bird bird_{dir_.path()};
};

// The operator's router connects to the agent with a TCP MD5 password; the
// agent's worker relays it, and the service's speaker completes the session.
TEST_F(BirdRelay, BirdWithMD5PasswordIsRelayedToTheServiceAndEstablished) {
  startLab({{"BGPRelay", ""}});
  startAgent();
  if (HasFatalFailure()) return;
  pushSessions(kMD5Password);
  if (HasFatalFailure()) return;
  startBird({.password = kMD5Password});
  if (HasFatalFailure()) return;

  EXPECT_TRUE(birdEstablishedWithin(60s)) << protocols();
  if (relayMissing()) return;
  auto relay = relayWithRoutes(30s);
  ASSERT_TRUE(relay) << "no relay carried BIRD's routes; relays: " << lab_->tunnel().bgpRelays().size();
  EXPECT_EQ(relay->query, "");
  // PROXY TCP4 <router> <agent> <router port> 179
  EXPECT_EQ(relay->proxyLine.rfind("PROXY TCP4 " + birdIP() + " " + agentIP() + " ", 0), 0u) << relay->proxyLine;
  EXPECT_TRUE(relay->proxyLine.ends_with(" 179\r\n")) << relay->proxyLine;
  // The handed-over bytes: BIRD's OPEN, read by the agent before the hand-off.
  ASSERT_FALSE(relay->types.empty());
  EXPECT_EQ(relay->types[0], bgp::kMsgOpen);
  ASSERT_GE(relay->firstBytes.size(), bgp::kHeaderLen);
  EXPECT_EQ(static_cast<uint8_t>(relay->firstBytes[18]), bgp::kMsgOpen);
  EXPECT_EQ(relay->firstBytes.substr(0, relay->routerOpen.size()), relay->routerOpen);
  ASSERT_GE(relay->routerOpen.size(), 29u);
  EXPECT_EQ(uint8_t(relay->routerOpen[20]) << 8 | uint8_t(relay->routerOpen[21]), int(kBirdAS));
  ASSERT_GE(relay->sentTypes.size(), 2u);
  EXPECT_EQ(relay->sentTypes[0], bgp::kMsgOpen);
  EXPECT_EQ(relay->sentTypes[1], bgp::kMsgKeepalive);
  EXPECT_GE(relay->updates, 1u);
  EXPECT_EQ(relay->problem, "");

  // The fork step's token request carried the router's first bytes.
  // (BIRD may have had an earlier attempt cut short: one request per attempt.)
  auto tokens = recordsOf("relay-token");
  ASSERT_GE(tokens.size(), 1u);
  for (const auto& t : tokens) {
    EXPECT_EQ(t.method, "POST");
    EXPECT_EQ(t.headers.get("src-ip"), birdIP());
    EXPECT_EQ(t.headers.get("dst-ip"), agentIP());
    EXPECT_FALSE(t.headers.has("peer-as"));
  }
  EXPECT_EQ(tokens.back().body.substr(0, relay->routerOpen.size()), relay->routerOpen);
  // The worker authenticated its own tunnel with the token.
  auto auths = recordsOf("auth");
  EXPECT_TRUE(std::any_of(auths.begin(), auths.end(), [](auto& a) { return a.body == "relay" && a.ok; }));
  // Control requests still reach the agent, not the worker.
  auto st = lab_->tunnel().request("GET", "/status");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->status, 200);
  expectNoSecretsLogged();
}

// With the wrong password the router's segments are dropped by the agent's
// kernel: no connection, no relay, no session.
TEST_F(BirdRelay, BirdWithWrongMD5PasswordIsNotRelayed) {
  startLab({{"BGPRelay", ""}});
  startAgent();
  if (HasFatalFailure()) return;
  pushSessions(kMD5Password);
  if (HasFatalFailure()) return;
  startBird({.password = "not-" + kMD5Password});
  if (HasFatalFailure()) return;

  // BIRD retries every 2 s: several attempts within the wait.
  EXPECT_FALSE(eventually([&] { return !recordsOf("relay-token").empty() || !lab_->tunnel().bgpRelays().empty(); },
                          15s, kPoll));
  EXPECT_TRUE(lab_->tunnel().bgpRelays().empty());
  EXPECT_TRUE(recordsOf("bgp-relay").empty());
  EXPECT_FALSE(birdEstablished()) << protocols();
  EXPECT_TRUE(agentRunning()) << readFile(err());
  expectNoSecretsLogged();
}

// A router that never connects: the service lists it as an active peer, the
// agent dials it with its own OPEN and relays with "hot-start".
TEST_F(BirdRelay, BirdPassiveIsDialledByTheAgentWithHotStart) {
  UnpassiveSessionInfo peer;
  peer.OurAS = kServiceAS;
  peer.TheirAS = kBirdAS;
  peer.OurIP = agentIP();
  peer.TheirIP = birdIP();
  startLab({{"BGPRelay", ""}, {"BGPNonPassiveSessions", json::encode(std::vector<UnpassiveSessionInfo>{peer})}});
  startBird({.password = "", .passive = true, .neighbourAS = kServiceAS});
  if (HasFatalFailure()) return;
  startAgent({"QUORVANE_LAB_UNPASSIVE_SCALE=" + std::to_string(kUnpassiveScale)});
  if (HasFatalFailure()) return;

  // First attempt after (300 + 10 + 10) s / scale, then the worker's start-up.
  EXPECT_TRUE(birdEstablishedWithin(90s)) << protocols();
  if (relayMissing()) return;
  auto relay = relayWithRoutes(30s);
  ASSERT_TRUE(relay) << "no relay carried BIRD's routes; relays: " << lab_->tunnel().bgpRelays().size();
  EXPECT_EQ(relay->query, "hot-start");
  // PROXY TCP4 <router> <agent> 179 <agent port>
  EXPECT_EQ(relay->proxyLine.rfind("PROXY TCP4 " + birdIP() + " " + agentIP() + " 179 ", 0), 0u) << relay->proxyLine;
  // The agent's OPEN went to BIRD directly; the service answers KEEPALIVEs only.
  ASSERT_FALSE(relay->types.empty());
  EXPECT_EQ(relay->types[0], bgp::kMsgOpen);
  ASSERT_FALSE(relay->sentTypes.empty());
  for (auto t : relay->sentTypes) EXPECT_EQ(t, bgp::kMsgKeepalive);
  EXPECT_EQ(relay->problem, "");
  std::string show = protocols();
  EXPECT_NE(show.find("Neighbor AS:      " + std::to_string(kServiceAS)), std::string::npos) << show;

  auto tokens = recordsOf("relay-token");
  ASSERT_GE(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "GET");
  EXPECT_EQ(tokens[0].headers.get("src-ip"), birdIP());
  EXPECT_EQ(tokens[0].headers.get("dst-ip"), agentIP());
  EXPECT_EQ(tokens[0].headers.get("peer-as"), std::to_string(kBirdAS));
  EXPECT_EQ(tokens[0].body, "");
  expectNoSecretsLogged();
}

}  // namespace
}  // namespace qv
