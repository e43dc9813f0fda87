// The agent's OPEN against a real BGP speaker: BIRD 2 running in a network
// namespace of its own, with its own configuration, control socket and pid
// file in a temporary directory.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "bgp/bgp_open.hpp"
#include "bgp/open_reply.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "support/netns.hpp"

namespace qv::bgp {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;

constexpr uint32_t kBirdAS = 65001;

struct Message {
  uint8_t type = 0;
  Bytes body;
};

class BirdPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    if (!testsupport::haveProgram("bird") || !testsupport::haveProgram("birdc"))
      GTEST_SKIP() << "BIRD 2 (bird, birdc) is not installed";
    auto p = NetnsPair::create("bird");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
  }

  void TearDown() override {
    if (conn_) conn_->close();
    testsupport::stopProcess(birdPid_);
    if (HasFailure() && !tmp_.path().empty()) {
      std::ifstream log(tmp_.file("bird.log"));
      std::cerr << "bird log:\n" << log.rdbuf() << "\n";
    }
    pair_.reset();
  }

  // Starts BIRD in namespace B, passive, with one neighbour: the address of
  // namespace A with AS `peerAS`; waits until it listens.
  void startBird(uint32_t peerAS) {
    ASSERT_FALSE(tmp_.path().empty());
    std::ofstream(tmp_.file("bird.conf")) << strprintf(
        "router id %s;\n"
        "protocol device {}\n"
        "protocol bgp agent {\n"
        "  local %s as %u;\n"
        "  neighbor %s as %u;\n"
        "  hold time 90;\n"
        "  passive on;\n"
        "  ipv4 { import all; export none; add paths tx; };\n"
        "  ipv6 { import all; export none; add paths tx; };\n"
        "}\n",
        pair_->bIPv4().c_str(), pair_->bIPv4().c_str(), kBirdAS, pair_->aIPv4().c_str(), peerAS);
    birdPid_ = testsupport::startProcess(
        NetnsPair::inNetns(pair_->nsB(), {"bird", "-f", "-c", tmp_.file("bird.conf"), "-s", socket(), "-P",
                                          tmp_.file("bird.pid")}),
        tmp_.file("bird.log"));
    ASSERT_GT(birdPid_, 0);
    ASSERT_TRUE(waitForProtocol("Passive")) << protocols();
  }

  std::string socket() const { return tmp_.file("bird.ctl"); }
  std::string protocols() const { return testsupport::runCommand({"birdc", "-s", socket(), "show", "protocols", "all", "agent"}).output; }

  bool waitForProtocol(const std::string& state) {
    for (int i = 0; i < 200; ++i) {
      if (protocols().find("BGP state:          " + state) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Connects from namespace A to BIRD's port 179.
  void connect() {
    auto c = pair_->runIn(pair_->nsA(), [&] {
      return dialTCP(joinHostPort(pair_->bIPv4(), 179), Context::withTimeout(Context::background(), 5s),
                     pair_->aIPv4());
    });
    ASSERT_TRUE(c && *c) << (c ? (*c).error().message() : "cannot enter namespace");
    conn_ = **c;
    conn_->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  }

  void send(const Bytes& b) { ASSERT_FALSE(writeAll(*conn_, b)); }

  Message readMessage() {
    Message m;
    uint8_t head[kHeaderLen];
    Error e = readFull(*conn_, head);
    EXPECT_FALSE(e) << e.message();
    if (e) return m;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(head[i], 0xFF);
    size_t len = size_t(head[16]) << 8 | head[17];
    EXPECT_GE(len, kHeaderLen);
    m.type = head[18];
    m.body.resize(len >= kHeaderLen ? len - kHeaderLen : 0);
    if (auto e2 = readFull(*conn_, m.body)) ADD_FAILURE() << e2.message();
    return m;
  }

  // Reads until a message of `type` (at most a few others before it).
  Message readUntil(uint8_t type) {
    for (int i = 0; i < 8; ++i) {
      Message m = readMessage();
      if (m.type == type || m.type == 0) return m;
    }
    return {};
  }

  // Opens a session with `open`, checks BIRD's OPEN, trades KEEPALIVEs and
  // returns what birdc then says about the session.
  std::string establish(const Bytes& open) {
    connect();
    if (HasFatalFailure()) return {};
    send(open);
    Message theirs = readMessage();
    EXPECT_EQ(theirs.type, kMsgOpen);
    if (theirs.body.size() >= 5) {
      EXPECT_EQ(theirs.body[0], 4);                                  // version
      EXPECT_EQ(theirs.body[1] << 8 | theirs.body[2], int(kBirdAS));  // AS
      EXPECT_EQ(theirs.body[3] << 8 | theirs.body[4], 90);           // hold time
    }
    Bytes keepalive;
    WriteBGPHeader(kMsgKeepalive, 0, keepalive);
    send(keepalive);
    EXPECT_EQ(readUntil(kMsgKeepalive).type, kMsgKeepalive);
    EXPECT_TRUE(waitForProtocol("Established")) << protocols();
    return protocols();
  }

  static std::string neighborCaps(const std::string& show) {
    auto from = show.find("Neighbor capabilities");
    auto to = show.find("Session:", from);
    if (from == std::string::npos) return {};
    return show.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }

  static void expectAgentCapabilities(const std::string& show) {
    std::string caps = neighborCaps(show);
    for (const char* want : {"AF announced: ipv4 ipv6", "Route refresh", "4-octet AS numbers", "ADD-PATH",
                             "RX: ipv4 ipv6"})
      EXPECT_NE(caps.find(want), std::string::npos) << want << " missing in:\n" << show;
    EXPECT_NE(show.find("Hold timer:"), std::string::npos) << show;
    EXPECT_NE(show.find("/90\n"), std::string::npos) << show;
  }

  std::unique_ptr<NetnsPair> pair_;
  testsupport::TempDir tmp_;
  pid_t birdPid_ = -1;
  std::shared_ptr<SocketConn> conn_;
};

TEST_F(BirdPeer, BirdEstablishesWithTheAgentOpen) {
  startBird(65010);
  if (HasFatalFailure()) return;
  auto open = makeOpenReply(65010);
  ASSERT_TRUE(open);
  auto bytes = serialize(*open);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 61u);

  std::string show = establish(*bytes);
  expectAgentCapabilities(show);
  EXPECT_NE(show.find("Neighbor AS:      65010"), std::string::npos) << show;
  auto id = agentBGPIdentifier();
  ASSERT_TRUE(id);
  EXPECT_NE(show.find(strprintf("Neighbor ID:      %u.%u.%u.%u", (*id)[0], (*id)[1], (*id)[2], (*id)[3])),
            std::string::npos)
      << show;
}

// BIRD is configured with the 4-byte AS, so it accepts the OPEN only if the
// 4-octet AS capability carries the full number beside AS_TRANS.
TEST_F(BirdPeer, BirdEstablishesWithA4ByteAS) {
  startBird(4200000000u);
  if (HasFatalFailure()) return;
  auto open = CraftOpenMessage(4200000000u, 90, {10, 77, 1, 1}, {{1, 1}, {2, 1}}, true, {{1, 1, 1}, {2, 1, 1}});
  ASSERT_TRUE(open);
  auto bytes = serialize(*open);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[20] << 8 | (*bytes)[21], kASTrans);

  std::string show = establish(*bytes);
  expectAgentCapabilities(show);
  EXPECT_NE(show.find("Neighbor AS:      4200000000"), std::string::npos) << show;
  EXPECT_NE(show.find("Neighbor ID:      10.77.1.1"), std::string::npos) << show;
}

// A parameters' length that lies gets a NOTIFICATION (OPEN Message Error):
// the peer really checks what the tests above rely on.
TEST_F(BirdPeer, BirdRejectsAMalformedOpen) {
  startBird(65010);
  if (HasFatalFailure()) return;
  auto open = makeOpenReply(65010);
  ASSERT_TRUE(open);
  auto bytes = serialize(*open);
  ASSERT_TRUE(bytes);
  (*bytes)[28] += 1;  // parameters' length one more than present

  connect();
  if (HasFatalFailure()) return;
  send(*bytes);
  Message m = readUntil(kMsgNotification);
  ASSERT_EQ(m.type, kMsgNotification);
  ASSERT_GE(m.body.size(), 2u);
  EXPECT_EQ(lookup(errCodeToStr, m.body[0]), "OPEN Message Error");
  std::string show = protocols();
  EXPECT_EQ(show.find("Established"), std::string::npos) << show;
  EXPECT_NE(show.find("Invalid OPEN message"), std::string::npos) << show;
}

}  // namespace
}  // namespace qv::bgp
