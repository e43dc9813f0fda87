// The stand-in's BGP speaker against a real router: BIRD 2 in a network
// namespace, the speaker fed straight from a TCP connection to it, as the
// relay would feed it. Without hot start the speaker's own OPEN must satisfy
// BIRD; with hot start the agent's OPEN goes first and the speaker only
// confirms. Either way BIRD's routes must come out of the record.
#include <gtest/gtest.h>

#include <algorithm>

#include "bgp/bgp_open.hpp"
#include "bgp/open_reply.hpp"
#include "core/tcp.hpp"
#include "standin/bgp_speaker.hpp"
#include "support/bird.hpp"
#include "support/netns.hpp"

namespace qv::standin {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;

constexpr uint32_t kBirdAS = 65001;
constexpr uint32_t kOurAS = 65000;

class BirdAndStandinSpeaker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::birdUnavailable()) GTEST_SKIP() << *why;
    auto p = NetnsPair::create("spk");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
  }
  void TearDown() override {
    if (conn_) conn_->close();
    if (HasFailure()) std::cerr << protocols() << "\nbird log:\n" << bird_.log() << "\n";
    bird_.stop();
    pair_.reset();
  }

  // BIRD in namespace B, passive, exporting two static routes to the
  // address of namespace A with AS kOurAS.
  void startBird() {
    testsupport::BirdConfig c{
        .address = pair_->bIPv4(), .as = kBirdAS, .neighbour = pair_->aIPv4(), .neighbourAS = kOurAS};
    c.routes = {"198.51.100.0/24", "203.0.113.0/24"};
    c.passive = true;
    if (auto e = bird_.start(pair_->nsB(), c)) FAIL() << e.message();
    ASSERT_TRUE(bird_.waitForState("Passive", 5s)) << protocols();
  }
  std::string protocols() const { return bird_.protocols(); }

  void connect() {
    auto c = pair_->runIn(pair_->nsA(), [&] {
      return dialTCP(joinHostPort(pair_->bIPv4(), 179), Context::withTimeout(Context::background(), 5s),
                     pair_->aIPv4());
    });
    ASSERT_TRUE(c && *c) << (c ? (*c).error().message() : "cannot enter namespace");
    conn_ = **c;
  }

  std::unique_ptr<NetnsPair> pair_;
  testsupport::TempDir tmp_;
  testsupport::Bird bird_{tmp_.path()};
  std::shared_ptr<SocketConn> conn_;
};

TEST_F(BirdAndStandinSpeaker, BirdEstablishesAndItsRoutesAreRecorded) {
  struct Case {
    const char* name;
    bool hotStart;
    uint8_t firstSent;
  };
  const Case cases[] = {
      {"relay: the speaker's own OPEN", false, bgp::kMsgOpen},
      {"hot start: the agent's OPEN went first", true, bgp::kMsgKeepalive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBird();
    if (HasFatalFailure()) return;
    connect();
    if (HasFatalFailure()) return;
    if (c.hotStart) {
      auto open = bgp::makeOpenReply(kOurAS);
      ASSERT_TRUE(open);
      auto bytes = bgp::serialize(*open);
      ASSERT_TRUE(bytes);
      ASSERT_FALSE(writeAll(*conn_, *bytes));
    }
    BGPSpeakerConfig cfg;
    cfg.as = kOurAS;
    cfg.hotStart = c.hotStart;
    BGPSpeaker sp(cfg);
    std::vector<uint8_t> buf(4096);
    (void)conn_->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    // Until both routes came (the read deadline bounds the loop).
    for (int guard = 0; guard < 1000 && sp.prefixes().size() < 2; ++guard) {
      auto n = conn_->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      auto out = sp.receive(std::span<const uint8_t>(buf.data(), *n), std::chrono::steady_clock::now());
      ASSERT_TRUE(out) << out.error().message();
      for (const auto& m : *out) ASSERT_FALSE(writeAll(*conn_, m));
    }
    auto got = sp.prefixes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24"}));
    ASSERT_FALSE(sp.sentTypes().empty());
    EXPECT_EQ(sp.sentTypes()[0], c.firstSent);
    EXPECT_EQ(sp.problem(), "");
    std::string show = protocols();
    EXPECT_NE(show.find("BGP state:          Established"), std::string::npos) << show;
    if (!c.hotStart) {
      EXPECT_NE(show.find("Neighbor ID:      198.18.0.1"), std::string::npos) << show;
    }
    conn_->close();
    conn_.reset();
    bird_.stop();
  }
}

}  // namespace
}  // namespace qv::standin
