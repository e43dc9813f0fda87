// The agent's OPEN against a real BGP speaker: BIRD 2 running in a network
// namespace of its own, with its own configuration, control socket and pid
// file in a temporary directory.
#include <gtest/gtest.h>

#include "bgp/bgp_open.hpp"
#include "bgp/open_reply.hpp"
#include "bird_fixture.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"

namespace qv::bgp {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBirdAS = 65001;

struct Message {
  uint8_t type = 0;
  Bytes body;
};

class BirdPeer : public testing::BirdFixture {
 protected:
  BirdPeer() : BirdFixture("bird") {}

  // BIRD takes `peerAS` for the agent and announces nothing.
  void startBird(uint32_t peerAS) {
    testsupport::BirdConfig c{.as = kBirdAS, .neighbourAS = peerAS};
    c.channels = {"ipv4 { import all; export none; add paths tx; };",
                  "ipv6 { import all; export none; add paths tx; };"};
    startPassiveBird(c);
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
    EXPECT_TRUE(bird_.waitForState("Established", 5s)) << protocols();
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
