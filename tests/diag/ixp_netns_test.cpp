// The neighbour sweep against the real mtr-packet and the real `ip neigh`,
// run inside namespace A of a namespace pair: B is the peering LAN, holding
// a few addresses of a /28 (so the sweep is 16 probes) and an IPv6 address
// that the IX peer list names.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "diag/ixp.hpp"
#include "support/netns.hpp"

namespace qv::diag {
namespace {

using testsupport::NetnsPair;

class IXPSweepPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    if (!testsupport::haveProgram("mtr-packet")) GTEST_SKIP() << "mtr-packet (mtr-tiny) is not installed";
    auto p = NetnsPair::create("ixp");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
    const auto& A = pair_->nsA();
    const auto& B = pair_->nsB();
    // The pair's own IPv4 /24 would make the sweep 256 probes long: the
    // link gets a /28 instead.
    const std::string failed = pair_->execAll({
        {A, {"ip", "-4", "addr", "flush", "dev", "veth0"}},
        {B, {"ip", "-4", "addr", "flush", "dev", "veth0"}},
        {A, {"ip", "addr", "add", "192.0.2.1/28", "dev", "veth0"}},
        {B, {"ip", "addr", "add", "192.0.2.6/28", "dev", "veth0"}},
        {B, {"ip", "addr", "add", "192.0.2.9/28", "dev", "veth0"}},
        {B, {"ip", "addr", "add", "192.0.2.12/28", "dev", "veth0"}},
    });
    ASSERT_EQ(failed, "");
    // B's MAC, as the neighbour table of A will show it.
    auto link = pair_->exec(B, {"ip", "-br", "link", "show", "dev", "veth0"});
    ASSERT_TRUE(link.ok()) << link.output;
    std::istringstream fields(link.output);
    std::string name, state;
    fields >> name >> state >> peerMAC_;
    ASSERT_EQ(peerMAC_.size(), 17u) << link.output;

    auto s = NewPacketSender(ProbeProgram{"ip", {"netns", "exec", A, "mtr-packet"}});
    ASSERT_TRUE(s) << s.error().message();
    sender_ = *s;
  }
  void TearDown() override {
    sender_.reset();
    pair_.reset();
  }

  std::unique_ptr<NetnsPair> pair_;
  std::shared_ptr<MTRPacketSender> sender_;
  std::string peerMAC_;
};

TEST_F(IXPSweepPeer, MtrPacketSweepOfAPeeringLAN) {
  const auto& A = pair_->nsA();
  auto addrs = pair_->runIn(A, [] { return listInterfaceAddrs(); });
  ASSERT_TRUE(addrs && *addrs) << "interfaces of the sweep namespace";
  const std::vector<InterfaceAddr> list = **addrs;

  SweepEnv env;
  env.prober = packetSenderProber(sender_);
  env.interfaces = [list] { return Result<std::vector<InterfaceAddr>>(list); };
  env.neighbors = [A] { return fetchMACAddressesWith({"ip", "netns", "exec", A, "ip", "neigh"}); };
  auto peers = std::make_shared<const IXPeerList>(IXPeerList{
      {pair_->bIPv6(), false},
      {pair_->farIPv6(), false},  // outside the link's network: never probed
  });
  env.ixPeers = [peers] { return peers; };

  auto res = pingAllInterfaces(env);
  ASSERT_TRUE(res) << res.error().message();

  std::set<std::string> keys;
  for (const auto& [k, n] : *res) keys.insert(k);
  const std::set<std::string> peersOnLAN{"192.0.2.6", "192.0.2.9", "192.0.2.12", pair_->bIPv6()};
  for (const auto& p : peersOnLAN) EXPECT_TRUE(keys.contains(p)) << p;
  for (const auto& k : keys)
    EXPECT_TRUE(peersOnLAN.contains(k) || k == "192.0.2.1") << "unexpected neighbour " << k;  // A answers itself

  for (const auto& [k, n] : *res) {
    SCOPED_TRACE(k);
    EXPECT_EQ(n.IP, k);
    EXPECT_GT(n.RTT, 0);
    if (k == "192.0.2.1") {
      EXPECT_EQ(n.MAC, "");  // no neighbour entry for one's own address
    } else if (k == pair_->bIPv6()) {
      // IPv6 peers come after the last table read of the first pass, unless
      // an earlier read already saw them.
      EXPECT_TRUE(n.MAC.empty() || n.MAC == peerMAC_) << n.MAC;
    } else {
      EXPECT_EQ(n.MAC, peerMAC_);
    }
  }
}

}  // namespace
}  // namespace qv::diag
