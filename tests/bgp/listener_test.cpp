// The BGP listener on port 179, inside a pair of network namespaces: the
// agent listens in namespace A, routers connect from namespace B.
#include <gtest/gtest.h>

#include <thread>

#include "bgp/listener.hpp"
#include "control/globals.hpp"
#include "core/channel.hpp"
#include "core/strfmt.hpp"
#include "support/log_lines.hpp"
#include "support/netns.hpp"

namespace qv::bgp {
namespace {

using namespace std::chrono_literals;
using testsupport::LogLines;
using testsupport::NetnsPair;

constexpr const char* kListening = "Listening for bgp sessions to relay...";

class BgpListenerNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::netnsUnavailable()) return;
    auto p = NetnsPair::create("bgpl");
    if (p) pair_ = std::move(*p);
  }
  static void TearDownTestSuite() { pair_.reset(); }

  void SetUp() override {
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(pair_) << "could not create the namespace pair";
    while (reloadBGPListener.tryRecv()) {
    }
    knownRelaySessions.store(std::vector<BgpSessionConfig>{});
    // The unstick task sleeps on this clock, which never moves: it stays
    // parked instead of dialling a later test's listener.
    env_.clock = clock_;
    env_.loadSource = [] { return Result<SystemLoad>(SystemLoad{0.5, 4}); };
  }

  void TearDown() override {
    if (runner_.joinable()) stop();
    knownRelaySessions.store(std::vector<BgpSessionConfig>{});
  }

  // Starts one generation in namespace A and waits until it listens.
  void start(const std::string& nonPassive = "") {
    size_t before = log_.count(kListening);
    runner_ = std::thread([this, nonPassive] {
      pair_->runIn(pair_->nsA(), [&] {
        listenOnBGP(nullptr, nonPassive, env_,
                    [this](std::shared_ptr<SocketConn> c, const TunnelSession&) { forked_.trySend(std::move(c)); },
                    &limiter_);
      });
    });
    ASSERT_TRUE(log_.waitFor(kListening, before + 1)) << ::testing::PrintToString(log_.lines());
  }

  void stop() {
    reloadBGPListener.trySend(true);
    runner_.join();
  }

  // A router in namespace B connects to the agent's port 179.
  std::shared_ptr<SocketConn> dialFromB() {
    auto r = pair_->runIn(pair_->nsB(), [&] {
      return dialTCP(joinHostPort(pair_->aIPv4(), 179), Context::withTimeout(Context::background(), 5s));
    });
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().message() : "namespace");
    return r && *r ? **r : nullptr;
  }

  // The agent's side closes a refused connection: the router reads the end.
  static void expectClosedByAgent(const std::shared_ptr<SocketConn>& c) {
    ASSERT_TRUE(c);
    c->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    uint8_t b[16];
    auto r = c->read(b);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrTimeout)) << r.error().message();
  }

  std::shared_ptr<SocketConn> nextForked() {
    auto c = forked_.recvUntil(std::chrono::steady_clock::now() + 10s);
    return c ? *c : nullptr;
  }

  static inline std::unique_ptr<NetnsPair> pair_;
  LogLines log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RelayEnv env_;
  // Never refills: what one test takes stays taken.
  RateLimiter limiter_{0.5, 1, clock_};
  Channel<std::shared_ptr<SocketConn>> forked_{16};
  std::thread runner_;
};

TEST_F(BgpListenerNetns, SecondConnectionWithinTheSameSecondIsClosedSilently) {
  start();
  auto first = dialFromB();
  auto handed = nextForked();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->remoteAddr().address, first->localAddr().address);

  auto second = dialFromB();
  expectClosedByAgent(second);
  EXPECT_FALSE(forked_.tryRecv());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kListening});
}

TEST_F(BgpListenerNetns, OverloadRefusesAboveTwiceTheProcessors) {
  struct Case {
    double load1;
    bool refused;
  };
  const int cpus = 3;
  for (const Case& c : {Case{2.0 * cpus + 0.01, true}, Case{2.0 * cpus, false}}) {
    SCOPED_TRACE(c.load1);
    env_.loadSource = [c] { return Result<SystemLoad>(SystemLoad{c.load1, cpus}); };
    size_t overloadedBefore = log_.count("Too overloaded to accept sessions");
    start();
    auto router = dialFromB();
    if (c.refused) {
      expectClosedByAgent(router);
      EXPECT_EQ(log_.count("Too overloaded to accept sessions"), overloadedBefore + 1);
      EXPECT_FALSE(forked_.tryRecv());
      // The limiter was not consulted.
      EXPECT_EQ(limiter_.tokens(), 1.0);
    } else {
      EXPECT_TRUE(nextForked());
      EXPECT_EQ(log_.count("Too overloaded to accept sessions"), overloadedBefore);
    }
    stop();
  }
}

TEST_F(BgpListenerNetns, ActivelyDialledPeerIsRefusedAndNeverForked) {
  BgpSessionConfig s;
  s.TheirIP = pair_->bIPv4();
  knownRelaySessions.store(std::vector<BgpSessionConfig>{s});
  start(strprintf(R"([{"OurAS":65000,"TheirAS":65001,"OurIP":"%s","TheirIP":"%s"}])", pair_->aIPv4().c_str(),
                  pair_->bIPv4().c_str()));

  auto router = dialFromB();
  expectClosedByAgent(router);
  std::string line = "Peer " + router->localAddr().address +
                     " tried to connect but is configured as a unpassive peer, we will connect to them later "
                     "instead...";
  EXPECT_EQ(log_.count(line), 1u) << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(forked_.tryRecv());
  EXPECT_LT(limiter_.tokens(), 1.0) << "the token stays spent";
}

TEST_F(BgpListenerNetns, UndecodablePeerListRefusesNobody) {
  start("this is not JSON");
  auto router = dialFromB();
  EXPECT_TRUE(nextForked());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kListening});
}

TEST_F(BgpListenerNetns, ReloadEndsTheGenerationAndHandedOnConnectionsStay) {
  start();
  auto router = dialFromB();
  auto handed = nextForked();
  ASSERT_TRUE(handed);

  stop();
  EXPECT_EQ(log_.startingWith("Stopping BGP listen loop: ").size(), 2u);
  // Nothing listens any more...
  auto refused = pair_->runIn(pair_->nsB(), [&] {
    return dialTCP(joinHostPort(pair_->aIPv4(), 179), Context::withTimeout(Context::background(), 5s));
  });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  // ...but the connection handed on carries on both ways.
  ASSERT_TRUE(writeString(*router, "open"));
  handed->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  uint8_t buf[8];
  ASSERT_FALSE(readFull(*handed, std::span<uint8_t>(buf, 4)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "open");
  ASSERT_TRUE(writeString(*handed, "keep"));
  router->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(readFull(*router, std::span<uint8_t>(buf, 4)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "keep");

  // The next generation binds the same port at once.
  start();
  EXPECT_EQ(log_.startingWith("Failed to v").size(), 0u);
}

TEST_F(BgpListenerNetns, ARestartSpendsNoSetUpTokenOnItsOwnUnstickRounds) {
  // The unstick task runs for real here; its rounds end with the generation.
  env_.clock = realClock();
  start();
  stop();
  start();
  // Time for a late round of the old generation to land, were there one.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(forked_.tryRecv()) << "a connection of our own reached the fork step";
  // The one token is still there for the router that comes now.
  auto router = dialFromB();
  EXPECT_TRUE(nextForked());
}

TEST_F(BgpListenerNetns, BindFailureReturnsAtOnce) {
  struct Case {
    const char* taken;
    bool v6Only;
    const char* line;
  };
  for (const Case& c : {Case{"0.0.0.0:179", false, "Failed to v4 bind for BGP: "},
                        Case{"[::]:179", true, "Failed to v6 bind for BGP: "}}) {
    SCOPED_TRACE(c.taken);
    ListenOptions o;
    o.v6Only = c.v6Only;
    auto squatter = pair_->runIn(pair_->nsA(), [&] { return TCPListener::listenWith(c.taken, o); });
    ASSERT_TRUE(squatter && *squatter) << "cannot take " << c.taken;

    size_t before = log_.lines().size();
    auto listened = pair_->runIn(pair_->nsA(), [&] { return listenOnBGP(nullptr, "", env_, nullptr, &limiter_); });
    ASSERT_TRUE(listened);
    EXPECT_FALSE(*listened) << "a failed bind must tell the caller to pause";
    auto lines = log_.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before));
    std::string want = c.line + sysError(std::string("listen tcp ") + c.taken, EADDRINUSE).message();
    EXPECT_EQ(lines, std::vector<std::string>{want});

    // A failed IPv6 bind gives the IPv4 port back.
    (**squatter)->close();
    squatter->value().reset();
    auto again = pair_->runIn(pair_->nsA(), [&] { return TCPListener::listen("0.0.0.0:179"); });
    ASSERT_TRUE(again && *again) << "port 179 still taken";
  }
}

}  // namespace
}  // namespace qv::bgp
