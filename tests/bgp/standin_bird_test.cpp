// The stand-in's BGP speaker against a real router: BIRD 2 in a network
// namespace, the speaker fed straight from a TCP connection to it, as the
// relay would feed it. Without hot start the speaker's own OPEN must satisfy
// BIRD; with hot start the agent's OPEN goes first and the speaker only
// confirms. Either way BIRD's routes must come out of the record.
#include <gtest/gtest.h>

#include <algorithm>

#include "bgp/bgp_open.hpp"
#include "bgp/open_reply.hpp"
#include "bird_fixture.hpp"
#include "core/tcp.hpp"
#include "standin/bgp_speaker.hpp"

namespace qv::standin {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBirdAS = 65001;
constexpr uint32_t kOurAS = 65000;

class BirdAndStandinSpeaker : public bgp::testing::BirdFixture {
 protected:
  BirdAndStandinSpeaker() : BirdFixture("spk") {}

  // BIRD takes kOurAS for the speaker and exports two static routes.
  void startBird() {
    testsupport::BirdConfig c{.as = kBirdAS, .neighbourAS = kOurAS};
    c.routes = {"198.51.100.0/24", "203.0.113.0/24"};
    startPassiveBird(c);
  }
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
