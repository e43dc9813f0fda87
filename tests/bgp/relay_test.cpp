// The relay of one router connection over a websocket on a tunnel stream.
#include "bgp/relay.hpp"

#include <gtest/gtest.h>

#include "bgp/proxy_line.hpp"
#include "control/globals.hpp"
#include "relay_support.hpp"

namespace qv::bgp {
namespace {

using namespace testing;

class RelayTest : public ::testing::Test {
 protected:
  // The table is global to the process, so it is emptied here or the next test would inherit this
  // one's peer. After that each captured log line is searched for the password, which makes the
  // secrecy check part of every test in the fixture.
  void TearDown() override {
    knownRelaySessions.store(std::vector<BgpSessionConfig>{});
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find(kSecretPassword), std::string::npos) << l;
  }
  static constexpr const char* kSecretPassword = "md5-secret-not-for-logs";

  // Replaces the whole table with one entry. The entry carries the password so that the search in
  // TearDown would find it if the relay logged the session it matched.
  void peerInTable(const std::string& ip) {
    BgpSessionConfig s;
    s.TheirIP = ip;
    s.EncMD5Password = kSecretPassword;
    knownRelaySessions.store(std::vector<BgpSessionConfig>{s});
  }

  // Reads one frame and checks it is a whole masked text message.
  std::string message(RawWsPeer& peer) {
    auto f = peer.next();
    if (!f) {
      // The ASSERT macros return void and cannot be used in a function with a result, so a missing
      // frame is recorded here. The empty string then also fails the caller's comparison, and the
      // test goes on.
      ADD_FAILURE() << "no frame";
      return "";
    }
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_TRUE(f->masked);
    return f->payload;
  }

  LogLines log_;
  FakeService svc;
};

struct AdmissionCase {
  const char* name;
  bool peerInTable;
  std::string handedOver;
  bool relayed;
};

// Either condition is enough to be relayed: the peer's IP stands in the table, or the caller
// already holds bytes read from the router. Only the first case has neither, and it must leave no
// trace at the service.
TEST_F(RelayTest, RelaysWhenThePeerIsKnownOrBytesWereHandedOver) {
  const AdmissionCase cases[] = {
      {"unknown peer, nothing handed over", false, "", false},
      {"known peer, nothing handed over", true, "", true},
      {"unknown peer with handed-over bytes (a worker)", false, "OPEN-BYTES", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets are needed in each round. An old log would still hold the "Starting BGP Relay"
    // line that a refused case must not have, and an old table would let the third case pass
    // through the known peer of the second.
    log_.clear();
    knownRelaySessions.store(std::vector<BgpSessionConfig>{});
    if (c.peerInTable) peerInTable("127.0.0.1");
    auto tunnel = makeTunnel(svc);
    auto rp = makeRouter();
    // Counted once the tunnel and the router pair exist but before the relay starts, so that
    // coming back to this number shows the relay's own threads have ended.
    const size_t threads = threadCount();
    std::thread relay([&] { handleBGPConnection(rp.agent, tunnel.client, bytes(c.handedOver)); });

    if (!c.relayed) {
      // A refused connection ends without help from the test, so the join comes first and the log
      // is complete when it is searched. find gives a negative number for a line that is absent.
      relay.join();
      EXPECT_GE(log_.find("Can't find a session for IP 127.0.0.1, rejected"), 0);
      EXPECT_LT(log_.find("Starting BGP Relay"), 0);
      EXPECT_TRUE(endsWithoutData(*rp.router));
      EXPECT_EQ(svc.waitingRelays(), 0u);
      continue;
    }

    auto r = svc.nextRelay();
    ASSERT_TRUE(r);
    auto& peer = *r->peer;
    // Seen from the router, its local address is the source and its remote address the
    // destination, so the line is built from the router's end of the pair.
    EXPECT_EQ(message(peer), proxyProtocolV1Line(rp.router->localAddr(), rp.router->remoteAddr()));
    if (!c.handedOver.empty()) {
      EXPECT_EQ(message(peer), c.handedOver);
    }
    ASSERT_TRUE(writeString(*rp.router, "live bytes"));
    EXPECT_EQ(message(peer), "live bytes");
    // The relay runs until one side ends. Joining before this close would wait forever.
    rp.router->close();
    relay.join();
    EXPECT_GE(log_.find("Starting BGP Relay for " + rp.agent->localAddr().str() + " - " +
                                     rp.agent->remoteAddr().str()),
              0);
    auto closing = peer.next();
    EXPECT_TRUE(closing && closing->opcode == 8);
    EXPECT_TRUE(peer.endsNow());
    EXPECT_TRUE(settlesTo(threads));
  }
}

TEST_F(RelayTest, SendsProxyLineHandedOverBytesAndLiveStreamAsMessagesBothWays) {
  auto tunnel = makeTunnel(svc);
  auto rp = makeRouter();
  const std::string local = rp.agent->localAddr().str(), remote = rp.agent->remoteAddr().str();
  const size_t threads = threadCount();
  std::thread relay([&] { handleBGPConnection(rp.agent, tunnel.client, bytes("the router's OPEN")); });

  auto r = svc.nextRelay();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request.method, "GET");
  EXPECT_EQ(r->request.path(), "/bgp-session-relay");
  EXPECT_EQ(r->request.host, "blah");
  EXPECT_EQ(r->request.headers.get("Origin"), "http://blah/bgp-session-relay");
  EXPECT_EQ(r->request.headers.get("Sec-WebSocket-Version"), "13");
  auto& peer = *r->peer;

  auto [rip, rport] = *splitHostPort(remote);
  auto [lip, lport] = *splitHostPort(local);
  EXPECT_EQ(message(peer), "PROXY TCP4 " + rip + " " + lip + " " + rport + " " + lport + "\r\n");
  EXPECT_EQ(message(peer), "the router's OPEN");

  // Each chunk the router sends is one message; a chunk larger than the
  // copy buffer is split at it.
  ASSERT_TRUE(writeString(*rp.router, "KEEPALIVE"));
  EXPECT_EQ(message(peer), "KEEPALIVE");
  std::string big(kRelayCopyBuffer + 100, 'x');
  ASSERT_TRUE(writeString(*rp.router, big));
  std::string got;
  // TCP may deliver the data in smaller pieces than it was written, so the number of messages is
  // left open and only their size and their joined content are checked. Ten rounds bound the loop
  // if frames stop coming.
  for (int i = 0; i < 10 && got.size() < big.size(); ++i) {
    std::string m = message(peer);
    EXPECT_LE(m.size(), kRelayCopyBuffer);
    got += m;
  }
  EXPECT_EQ(got, big);

  // Service to router: text or binary frames, the payload only.
  peer.send(2, "UPDATE-1");
  peer.send(1, "UPDATE-2");
  // The router sees a plain byte stream without frame borders, so the two payloads of 8 bytes are
  // read together as 16.
  EXPECT_EQ(readAtLeast(*rp.router, 16), "UPDATE-1UPDATE-2");

  // The router goes: the relay ends, says why, and closes the websocket
  // with status 1000.
  rp.router->close();
  relay.join();
  // find gives the position of the line, so comparing two positions checks the order: the reason
  // is logged before the ending line.
  int failed = log_.find("handleBGPConnection: remote(read)->infra failed: EOF (0 bytes in)");
  EXPECT_GE(failed, 0);
  EXPECT_GT(log_.find("Ending BGP Relay for " + local + " - " + remote), failed);
  auto close = peer.next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_TRUE(close->fin);
  EXPECT_TRUE(close->masked);
  // The status is two bytes, high byte first: 3 * 256 + 232 = 1000.
  EXPECT_EQ(close->payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(peer.endsNow());
  EXPECT_TRUE(settlesTo(threads));
}

TEST_F(RelayTest, ServiceCloseEndsTheRelayAndTheRouterConnection) {
  auto tunnel = makeTunnel(svc);
  auto rp = makeRouter();
  const size_t threads = threadCount();
  std::thread relay([&] { handleBGPConnection(rp.agent, tunnel.client, bytes("OPEN")); });
  auto r = svc.nextRelay();
  ASSERT_TRUE(r);
  auto& peer = *r->peer;
  // Takes the PROXY line and the handed-over bytes out of the way, so that the next frame read
  // from the peer is the answer to its close.
  message(peer);
  message(peer);
  peer.send(8, std::string("\x03\xe8", 2));
  // The test still holds the router's end open here, so the end of stream can only come from the
  // agent's side.
  EXPECT_TRUE(endsWithoutData(*rp.router));
  relay.join();
  int failed = log_.find("handleBGPConnection: infra(read)->remote failed: EOF (0 bytes in)");
  EXPECT_GE(failed, 0);
  EXPECT_GT(log_.find("Ending BGP Relay for"), failed);
  // The agent answered the close frame once and sent no second one.
  auto echo = peer.next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, 8);
  EXPECT_TRUE(peer.endsNow());
  EXPECT_TRUE(settlesTo(threads));
}

TEST_F(RelayTest, NoTunnelStreamEndsTheRelayWithItsLine) {
  auto tunnel = makeTunnel(svc);
  tunnel.client->close();
  auto rp = makeRouter();
  // Runs on the test's own thread: with the tunnel closed beforehand there is no relay to serve,
  // and the call has to return by itself.
  handleBGPConnection(rp.agent, tunnel.client, bytes("OPEN"));
  int failed = log_.find("Failed to open backend connection to relay bgp session: ");
  EXPECT_GE(failed, 0);
  EXPECT_GT(log_.find("Ending BGP Relay for"), failed);
  EXPECT_TRUE(endsWithoutData(*rp.router));
}

}  // namespace
}  // namespace qv::bgp
