// The relay tunnel under chaos: the real lab agent program against the
// whole stand-in, whose relays lose 5 % of the data frames each way, send
// 1 % twice, hold some back behind the next one, ping the agent's backend
// connections as relays do, cut one of them every 2 s and leave one stalled
// (nothing answered or passed on) for 15 s. Through all of it the bytes
// must arrive whole and in order, over the one tunnel the agent built at
// start (one authentication, one session) in the one agent process; the
// stalled connection must be given up by the agent itself.
//
// Bytes each way: QV_CHAOS_BYTES (8 MiB in `make soak-chaos`), else 2 MiB.
// Under this much loss the association's congestion window stays at a few
// packets and its retransmission timer (at least 1 s) does much of the
// recovery: a sanitized build on two cores moves some 60 KB/s each way, so
// the default keeps this test at well under a minute.
//
// Needs root and network namespaces (the BIRD case also BIRD 2); skipped
// without.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "control/bgp_sessions.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "standin/lab.hpp"
#include "standin/proxy_tcp_client.hpp"
#include "standin/session_push.hpp"
#include "support/bird.hpp"
#include "support/lab_fixture.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;
using SteadyClock = std::chrono::steady_clock;

constexpr standin::ImpairmentShares kChaos{.drop = 0.05, .duplicate = 0.01, .reorder = 0.02};
constexpr auto kKillEvery = 2s;
// The killer leaves a tunnel this many paths (besides a stalled one).
constexpr size_t kKeepPaths = 2;
constexpr auto kStall = 15s;
constexpr auto kStallAfter = 3s;  // into the transfer
constexpr auto kRelayPing = 5s;
// The agent gives a stalled connection up at its first ping tick more than
// 10 s after the last PONG: at most 15 s into the stall, plus the slack of a
// busy machine.
constexpr auto kStallNoticeSlack = 3s;

constexpr uint64_t kDefaultBytes = 2ull << 20;
uint64_t chaosBytes() {
  const char* v = std::getenv("QV_CHAOS_BYTES");
  if (!v || !*v) return kDefaultBytes;
  return std::strtoull(v, nullptr, 10);
}
// A bound for a transfer of `bytes` that only a stuck tunnel exceeds.
SteadyClock::time_point transferDeadline(uint64_t bytes) {
  return SteadyClock::now() + 120s + std::chrono::seconds(bytes / (32 * 1024));
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return hexString(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Bytes that differ everywhere (so a reordered or repeated piece changes the
// digest), from a seed.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : s_(seed) {}
  void fill(std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); i += 8) {
      uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
    }
  }

 private:
  uint64_t s_;
};

// What one side of a transfer saw.
struct Side {
  uint64_t bytes = 0;
  std::string sha;
  std::string problem;  // "" when it ran to its end
};

// A TCP server in the agent's namespace for one connection: it either takes
// `want` bytes and digests them, or sends `want` bytes of a pattern and
// digests what it sent, then holds the connection until it is told to stop.
class TargetServer {
 public:
  enum class Role { Take, Give };
  TargetServer(Role role, uint64_t want, uint64_t seed, SteadyClock::time_point deadline) {
    auto ln = TCPListener::listen("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().message());
    ln_ = std::shared_ptr<TCPListener>(std::move(*ln));
    task_ = std::thread([this, role, want, seed, deadline] {
      auto c = ln_->accept();
      if (!c) {
        fail("no connection");
        return;
      }
      {
        std::lock_guard lk(mu_);
        conn_ = *c;
      }
      (void)conn_->setReadDeadline(deadline);
      (void)conn_->setWriteDeadline(deadline);
      Sha256 sha;
      std::vector<uint8_t> buf(64 * 1024);
      uint64_t n = 0;
      Pattern pat(seed);
      while (n < want) {
        if (role == Role::Take) {
          auto r = conn_->read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), want - n)));
          if (!r) {
            fail("read: " + r.error().message());
            break;
          }
          sha.update(std::span<const uint8_t>(buf.data(), *r));
          n += *r;
        } else {
          std::span<uint8_t> chunk(buf.data(), std::min<uint64_t>(buf.size(), want - n));
          pat.fill(chunk);
          sha.update(chunk);
          if (auto e = writeAll(*conn_, chunk)) {
            fail("write: " + e.message());
            break;
          }
          n += chunk.size();
        }
      }
      std::lock_guard lk(mu_);
      side_.bytes = n;
      side_.sha = sha.hex();
      done_ = true;
    });
  }
  ~TargetServer() {
    ln_->close();
    {
      std::lock_guard lk(mu_);
      if (conn_) conn_->close();
    }
    task_.join();
  }
  std::string address() const { return ln_->addr().address; }
  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  Side side() const {
    std::lock_guard lk(mu_);
    return side_;
  }

 private:
  void fail(const std::string& why) {
    std::lock_guard lk(mu_);
    side_.problem = why;
  }
  std::shared_ptr<TCPListener> ln_;
  ConnPtr conn_;
  std::thread task_;
  mutable std::mutex mu_;
  Side side_;
  bool done_ = false;
};

// The impairments of the stand-in's relays, all at once.
void startChaos(standin::TunnelService& t) {
  t.setPingInterval(kRelayPing);
  t.setImpairment(kChaos, kChaos);
  t.setBackendKiller(kKillEvery, kKeepPaths);
}
void stopChaos(standin::TunnelService& t) {
  t.setImpairment({}, {});
  t.setBackendKiller(Duration::zero());
}

// Stalls one backend connection of the agent's (or the relay worker's)
// tunnel, once one has been ponged; nullopt when none was within 20 s.
std::optional<uint64_t> stallOne(standin::TunnelService& t, bool workerTunnel) {
  std::optional<uint64_t> id;
  eventually([&] { return (id = t.stallOneBackend(kStall, workerTunnel)).has_value(); }, 20s, 200ms);
  return id;
}

// The stall record of backend `id` once it has ended, waiting (bounded)
// for the agent to give it up.
std::optional<standin::StallRecord> stallEnded(standin::TunnelService& t, uint64_t id) {
  std::optional<standin::StallRecord> rec;
  eventually(
      [&] {
        for (const auto& s : t.stalls())
          if (s.backend == id) rec = s;
        return rec && rec->endedAt.has_value();
      },
      kStall + 10s, 100ms);
  return rec;
}

void expectStallNoticedByAgent(const std::optional<standin::StallRecord>& s) {
  ASSERT_TRUE(s) << "no stall record";
  ASSERT_TRUE(s->endedAt) << "the stalled connection is still up";
  EXPECT_TRUE(s->endedByAgent) << "the stand-in ended the stalled connection, not the agent";
  EXPECT_LE(*s->endedAt, s->until + kStallNoticeSlack)
      << "the agent gave the stalled connection up "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*s->endedAt - s->from).count() << " ms into the stall";
}

void expectImpaired(const standin::ImpairmentCounts& c, const char* way) {
  SCOPED_TRACE(way);
  EXPECT_GT(c.frames, 0u);
  EXPECT_GT(c.dropped, 0u);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_GT(c.reordered, 0u);
}

std::string describe(const standin::ImpairmentCounts& c) {
  return strprintf("%llu frames, %llu lost, %llu doubled, %llu reordered", (unsigned long long)c.frames,
                   (unsigned long long)c.dropped, (unsigned long long)c.duplicated, (unsigned long long)c.reordered);
}

// `n` more IPv4 addresses next to `ip` (same /24) on interface `dev`, run
// by `exec`: each is one more local address, so one more dialer per relay.
std::vector<std::vector<std::string>> extraAddressCommands(const std::string& ip, const std::string& dev, int n) {
  std::vector<std::vector<std::string>> out;
  const std::string net = ip.substr(0, ip.rfind('.') + 1);
  for (int i = 0; i < n; ++i) out.push_back({"ip", "addr", "add", net + std::to_string(31 + i) + "/24", "dev", dev});
  return out;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const char* kIdentity = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b:lab-token-1";
// The agent's health view, in its namespace.
const char* kHealthView = "127.0.0.1:9464";

// The line of the agent's health view that starts with `prefix` ("" when
// the view cannot be had).
std::string agentHealthLine(const std::string& prefix) {
  auto c = dialTCP(kHealthView, Context::withTimeout(Context::background(), 2s));
  if (!c) return "";
  (void)writeString(**c, "GET /health HTTP/1.0\r\nHost: agent\r\n\r\n");
  (void)(*c)->setReadDeadline(SteadyClock::now() + 2s);
  std::string h;
  std::vector<uint8_t> b(8192);
  for (int k = 0; k < 100; ++k) {
    auto n = (*c)->read(b);
    if (!n || *n == 0) break;
    h.append(b.begin(), b.begin() + static_cast<long>(*n));
  }
  (*c)->close();
  auto at = h.find("\n" + prefix);
  return at == std::string::npos ? "" : h.substr(at + 1, h.find('\n', at + 1) - at - 1);
}

class Chaos : public testsupport::LabFixture {
 protected:
  std::string out() const { return dir_.file("agent.out"); }
  std::string err() const { return dir_.file("agent.err"); }
  void TearDown() override {
    const std::string log = readFile(err());
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    if (HasFailure()) std::cerr << "agent standard error (tail):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    LabFixture::TearDown();
  }
};

TEST_F(Chaos, ProxiedBytesBothWaysArriveWholeOverTheOneTunnel) {
  startLab();
  // Both veth ends and two more IPv4 addresses: 4 TCP and 6 websocket
  // dialers, so the killer always finds a path to take.
  for (const auto& cmd : extraAddressCommands(standin::kLabPeerIPv4, "qvlab1", 2)) {
    auto r = testsupport::runCommand(cmd);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  startAgentWith({.identity = kIdentity,
                  .args = {"-background", "-debug.fasterstart", "-metrics.listen", kHealthView},
                  .outFile = out(),
                  .errFile = err()});
  auto& t = lab_->tunnel();
  ASSERT_TRUE(eventually([&] { return t.connected(); }, 60s)) << readFile(out()) << readFile(err());
  const pid_t pid = agent_->pid();
  const uint64_t bytes = chaosBytes();
  std::cout << "chaos: " << bytes << " bytes each way, impairment seed " << t.impairmentSeed() << std::endl;

  startChaos(t);
  const auto deadline = transferDeadline(bytes);
  TargetServer take(TargetServer::Role::Take, bytes, 0, deadline);
  TargetServer give(TargetServer::Role::Give, bytes, 2, deadline);
  auto open = [&](const std::string& target) -> std::shared_ptr<net::WsConn> {
    auto ws = standin::openProxyTCP(t, target, Context::withTimeout(Context::background(), 60s));
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return nullptr;
    (void)(*ws)->setReadDeadline(deadline);
    (void)(*ws)->setWriteDeadline(deadline);
    auto verdict = (*ws)->readMessage(4096);
    EXPECT_TRUE(verdict && *verdict == "OK\n") << (verdict ? *verdict : verdict.error().message());
    return verdict && *verdict == "OK\n" ? *ws : nullptr;
  };
  auto up = open(take.address());
  auto down = open(give.address());
  ASSERT_TRUE(up && down);
  const auto start = SteadyClock::now();

  // Service to target: the pattern of seed 1, in pieces the size of the
  // multiplexer's data frames.
  Side sent;
  Side received;
  std::atomic<uint64_t> sentSoFar{0}, receivedSoFar{0};
  std::thread writer([&] {
    Sha256 sha;
    Pattern pat(1);
    std::vector<uint8_t> buf(32 * 1024);
    while (sent.bytes < bytes) {
      std::span<uint8_t> chunk(buf.data(), std::min<uint64_t>(buf.size(), bytes - sent.bytes));
      pat.fill(chunk);
      sha.update(chunk);
      if (auto w = up->write(chunk); !w) {
        sent.problem = "write: " + w.error().message();
        break;
      }
      sent.bytes += chunk.size();
      sentSoFar = sent.bytes;
    }
    sent.sha = sha.hex();
  });
  std::optional<uint64_t> stalled;
  std::thread staller([&] {
    std::this_thread::sleep_for(kStallAfter);
    stalled = stallOne(t, false);
  });
  // Every 10 s: how far each way got, and the agent's own view of its SCTP
  // association (so a slow run shows why).
  std::atomic<bool> progressStop{false};
  std::thread progress([&] {
    for (int i = 1; !progressStop && SteadyClock::now() < deadline; ++i) {
      std::this_thread::sleep_for(1s);
      if (i % 10) continue;
      std::cout << "chaos: " << i << " s: " << sentSoFar.load() << " bytes sent, " << receivedSoFar.load()
                << " received; " << t.liveBackends() << " backend connections up, " << t.killedBackends() << " cut; "
                << agentHealthLine("sctp:") << std::endl;
    }
  });
  // Target to service.
  {
    Sha256 sha;
    while (received.bytes < bytes) {
      auto m = down->readMessage(1 << 20);
      if (!m) {
        received.problem = "read: " + m.error().message();
        break;
      }
      sha.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m->data()), m->size()));
      received.bytes += m->size();
      receivedSoFar = received.bytes;
    }
    received.sha = sha.hex();
  }
  const auto downDone = SteadyClock::now();
  progressStop = true;
  progress.join();
  writer.join();
  staller.join();
  EXPECT_TRUE(eventually([&] { return take.done(); }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::max(deadline - SteadyClock::now(), SteadyClock::duration(1s)))));
  const auto upDone = SteadyClock::now();
  auto secs = [&](SteadyClock::time_point end) { return std::chrono::duration<double>(end - start).count(); };
  std::cout << strprintf("chaos: to the agent %.1f s (%.2f MB/s), from the agent %.1f s (%.2f MB/s)\n", secs(upDone),
                         bytes / secs(upDone) / 1e6, secs(downDone), bytes / secs(downDone) / 1e6)
            << "chaos: towards the agent " << describe(t.impairedToAgent()) << "; from it "
            << describe(t.impairedFromAgent()) << "; " << t.killedBackends() << " connections cut" << std::endl;

  // Whole and in order, both ways.
  const Side took = take.side(), gave = give.side();
  EXPECT_EQ(sent.problem, "");
  EXPECT_EQ(took.problem, "");
  EXPECT_EQ(sent.bytes, bytes);
  EXPECT_EQ(took.bytes, bytes);
  EXPECT_EQ(took.sha, sent.sha) << "the bytes to the target differ";
  EXPECT_EQ(received.problem, "");
  EXPECT_EQ(gave.problem, "");
  EXPECT_EQ(received.bytes, bytes);
  EXPECT_EQ(received.sha, gave.sha) << "the bytes from the target differ";

  // The stalled connection was given up by the agent in time.
  ASSERT_TRUE(stalled) << "no backend connection to stall";
  expectStallNoticedByAgent(stallEnded(t, *stalled));
  stopChaos(t);

  // The chaos happened.
  expectImpaired(t.impairedToAgent(), "towards the agent");
  expectImpaired(t.impairedFromAgent(), "from the agent");
  EXPECT_GE(t.killedBackends(), 1u);

  // One tunnel: one session, one authentication, one "[DONE]", one process
  // that still runs and answers.
  EXPECT_EQ(lab_->web().sessions().size(), 1u);
  size_t auths = 0;
  for (const auto& r : t.records())
    if (r.kind == "auth") ++auths;
  EXPECT_EQ(auths, 1u);
  EXPECT_EQ(countOf(readFile(out()), "[DONE]"), 1u) << readFile(out());
  EXPECT_EQ(agent_->pid(), pid);
  EXPECT_FALSE(agent_->wait(0ms).has_value()) << "the agent ended";
  auto st = t.request("GET", "/status", "", 30s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->status, 200);
  (void)up->close();
  (void)down->close();
}

// A relayed BGP session through the same chaos: BIRD 2 as the router in one
// namespace, the agent and the stand-in in the other. The session comes up
// and stays up (one relay, still open, BIRD Established with a short hold
// time), while the relay worker's own tunnel loses and repeats frames, has
// its connections cut and one stalled.
constexpr uint32_t kServiceAS = 65000;
constexpr uint32_t kBirdAS = 65001;
const std::vector<std::string> kBirdRoutes = {"198.51.100.0/24", "203.0.113.0/24"};
// How long the session is held under the chaos once it is up: the stall of
// the worker's tunnel and its notice fit in it.
constexpr auto kBgpHold = kStall + 15s;
constexpr auto kPoll = 100ms;

class BirdChaos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::birdUnavailable()) GTEST_SKIP() << *why;
    auto p = testsupport::NetnsPair::create("chs");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
  }
  void TearDown() override {
    const std::string log = readFile(err());
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    if (HasFailure()) {
      std::cerr << "agent standard error (tail):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << "\n";
      if (bird_.started()) std::cerr << "bird:\n" << bird_.protocols() << "\n" << bird_.log() << "\n";
    }
    agent_.reset();
    bird_.stop();
    pair_.reset();
    if (lab_) lab_->stop();
  }
  std::string err() const { return dir_.file("agent.err"); }
  std::string out() const { return dir_.file("agent.out"); }
  bool agentRunning() { return agent_ && !agent_->wait(0ms).has_value(); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::NetnsPair> pair_;
  std::unique_ptr<standin::Lab> lab_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
  testsupport::Bird bird_{dir_.path()};
};

TEST_F(BirdChaos, BirdSessionRelayedThroughTheChaosStaysEstablished) {
  const std::string agentIP = pair_->aIPv4(), birdIP = pair_->bIPv4();
  // More local addresses for the agent: more dialers per relay.
  for (const auto& cmd : extraAddressCommands(agentIP, testsupport::NetnsPair::kIfName, 2)) {
    auto r = pair_->exec(pair_->nsA(), cmd);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  standin::LabOptions o;
  o.dir = dir_.file("lab");
  o.relayIP = agentIP;
  o.controlSocket = false;
  o.features = {{"BGPRelay", ""}};
  auto l = pair_->runIn(pair_->nsA(), [&] { return standin::Lab::start(o); });
  ASSERT_TRUE(l && *l) << (l ? (*l).error().message() : "cannot enter the agent's namespace");
  lab_ = std::move(**l);
  auto& t = lab_->tunnel();
  t.setBGPSpeaker(standin::BGPSpeakerConfig{.as = kServiceAS});

  testsupport::LabAgentRun run{.program = testsupport::kLabAgentProgram,
                               .dir = dir_.path(),
                               .caFile = lab_->caFile(),
                               .identity = "6c1f2e3d-4b5a-4968-8776-a5b4c3d2e1f0:chaos-agent-token",
                               .env = {"QUORVANE_LAB_CPUS=64"},
                               .outFile = out(),
                               .errFile = err()};
  auto a = pair_->runIn(pair_->nsA(), [&] { return testsupport::startLabAgent(run); });
  ASSERT_TRUE(a) << "cannot enter the agent's namespace";
  agent_ = std::move(*a);
  ASSERT_TRUE(eventually([&] { return t.connected(); }, 60s, kPoll)) << readFile(out()) << readFile(err());
  const pid_t pid = agent_->pid();
  std::cout << "chaos: impairment seed " << t.impairmentSeed() << std::endl;

  BgpSessionConfig s;
  s.UUID = "0f4e5d6c-7b8a-4998-a1b2-c3d4e5f60718";
  s.OurASN = kServiceAS;
  s.TheirASN = kBirdAS;
  s.OurIP = agentIP;
  s.TheirIP = birdIP;
  s.Desc = "BIRD through the chaos";
  auto push = standin::pushBGPSessions(t, {s}, /*gzip=*/true);
  ASSERT_TRUE(push) << push.error().message();
  ASSERT_EQ(push->status, 200) << push->body;

  startChaos(t);
  // A hold time of 30 s instead of 90 s: a relay that stops carrying
  // BIRD's KEEPALIVEs (one a second, so that the worker's tunnel carries
  // enough frames for the impairments to hit) for half a minute ends the
  // session.
  testsupport::BirdConfig c{.address = birdIP,
                            .as = kBirdAS,
                            .neighbour = agentIP,
                            .neighbourAS = kServiceAS,
                            .routes = kBirdRoutes,
                            .timers = {"hold time 30;", "keepalive time 1;", "connect delay time 1;",
                                       "connect retry time 2;", "error wait time 1, 4;"}};
  if (auto e = bird_.start(pair_->nsB(), c)) FAIL() << e.message();

  ASSERT_TRUE(eventually([&] { return bird_.inState("Established") || !agentRunning(); }, 120s, kPoll))
      << bird_.protocols();
  ASSERT_TRUE(agentRunning()) << "the agent ended";
  std::optional<standin::BgpRelayRecord> relay;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : t.bgpRelays()) {
          bool all = r.open;
          for (const auto& want : kBirdRoutes)
            all = all && std::find(r.prefixes.begin(), r.prefixes.end(), want) != r.prefixes.end();
          if (all) relay = r;
        }
        return relay.has_value();
      },
      60s, kPoll))
      << "no open relay carried BIRD's routes; relays: " << t.bgpRelays().size();
  const size_t relaysWhenUp = t.bgpRelays().size();

  // The worker's tunnel carries the session: one of its connections stalls.
  auto stalled = stallOne(t, /*workerTunnel=*/true);
  ASSERT_TRUE(stalled) << "no backend connection of the worker's tunnel to stall";
  const auto until = SteadyClock::now() + kBgpHold;
  bool stayedUp = true;
  while (SteadyClock::now() < until && stayedUp) {
    std::this_thread::sleep_for(1s);
    stayedUp = bird_.inState("Established") && agentRunning();
  }
  EXPECT_TRUE(stayedUp) << bird_.protocols();
  expectStallNoticedByAgent(stallEnded(t, *stalled));
  stopChaos(t);
  std::cout << "chaos: towards the agents " << describe(t.impairedToAgent()) << "; from them "
            << describe(t.impairedFromAgent()) << "; " << t.killedBackends() << " connections cut" << std::endl;

  // Still the one session, never re-established.
  std::string show = bird_.protocols();
  EXPECT_NE(show.find("BGP state:          Established"), std::string::npos) << show;
  auto relays = t.bgpRelays();
  EXPECT_EQ(relays.size(), relaysWhenUp);
  ASSERT_FALSE(relays.empty());
  EXPECT_TRUE(relays.back().open);
  EXPECT_EQ(relays.back().problem, "");
  EXPECT_GE(relays.back().updates, 1u);

  // A session's KEEPALIVEs are few frames: the impairments hit some of
  // them, not necessarily every kind, nor (with some fifty frames each way
  // and about one in twelve impaired) always both directions: one of them
  // goes untouched in about one run in fifty (0.92 to the 54th is 1 %).
  uint64_t impaired = 0;
  for (const auto& c : {t.impairedToAgent(), t.impairedFromAgent()}) {
    EXPECT_GT(c.frames, 20u);
    impaired += c.dropped + c.duplicated + c.reordered;
  }
  EXPECT_GT(impaired, 0u);
  EXPECT_GE(t.killedBackends(), 1u);
  // The agent's own tunnel was never rebuilt: one authentication with its
  // identity, one process.
  size_t agentAuths = 0;
  for (const auto& r : t.records())
    if (r.kind == "auth" && r.body != "relay") ++agentAuths;
  EXPECT_EQ(agentAuths, 1u);
  EXPECT_EQ(agent_->pid(), pid);
  EXPECT_TRUE(agentRunning());
}

}  // namespace
}  // namespace qv
