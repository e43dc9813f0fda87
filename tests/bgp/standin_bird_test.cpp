// The stand-in's BGP speaker against a real router: BIRD 2 in a network
// namespace, the speaker fed straight from a TCP connection to it, as the
// relay would feed it. Without hot start the speaker's own OPEN must satisfy
// BIRD; with hot start the agent's OPEN goes first and the speaker only
// confirms. Either way BIRD's routes must come out of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bgp/bgp_open.hpp"
#include "bgp/open_reply.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "standin/bgp_speaker.hpp"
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
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    if (!testsupport::haveProgram("bird") || !testsupport::haveProgram("birdc"))
      GTEST_SKIP() << "BIRD 2 (bird, birdc) is not installed";
    auto p = NetnsPair::create("spk");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
  }
  void TearDown() override {
    if (conn_) conn_->close();
    testsupport::stopProcess(birdPid_);
    if (HasFailure()) {
      std::ifstream log(tmp_.file("bird.log"));
      std::cerr << protocols() << "\nbird log:\n" << log.rdbuf() << "\n";
    }
    pair_.reset();
  }

  // BIRD in namespace B, passive, exporting two static routes to the
  // address of namespace A with AS kOurAS.
  void startBird() {
    std::ofstream(tmp_.file("bird.conf")) << strprintf(
        "router id %s;\n"
        "protocol device {}\n"
        "protocol static { ipv4; route 198.51.100.0/24 blackhole; route 203.0.113.0/24 blackhole; }\n"
        "protocol bgp agent {\n"
        "  local %s as %u;\n"
        "  neighbor %s as %u;\n"
        "  hold time 90;\n"
        "  passive on;\n"
        "  ipv4 { import all; export all; };\n"
        "}\n",
        pair_->bIPv4().c_str(), pair_->bIPv4().c_str(), kBirdAS, pair_->aIPv4().c_str(), kOurAS);
    birdPid_ = testsupport::startProcess(
        NetnsPair::inNetns(pair_->nsB(), {"bird", "-f", "-c", tmp_.file("bird.conf"), "-s", tmp_.file("bird.ctl"),
                                          "-P", tmp_.file("bird.pid")}),
        tmp_.file("bird.log"));
    ASSERT_GT(birdPid_, 0);
    for (int i = 0; i < 200 && protocols().find("BGP state:          Passive") == std::string::npos; ++i)
      std::this_thread::sleep_for(25ms);
    ASSERT_NE(protocols().find("BGP state:          Passive"), std::string::npos) << protocols();
  }
  std::string protocols() const {
    return testsupport::runCommand({"birdc", "-s", tmp_.file("bird.ctl"), "show", "protocols", "all", "agent"}).output;
  }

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
  pid_t birdPid_ = -1;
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
    testsupport::stopProcess(birdPid_);
    birdPid_ = -1;
  }
}

}  // namespace
}  // namespace qv::standin
