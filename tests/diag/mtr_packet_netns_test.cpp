// The driver against the real mtr-packet, run inside namespace A of a
// namespace pair: B answers on the link and, with forwarding on, sends
// "time exceeded" for probes that expire there on their way further.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "diag/mtr_packet.hpp"
#include "support/netns.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;

class MtrPacketPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    if (!testsupport::haveProgram("mtr-packet")) GTEST_SKIP() << "mtr-packet (mtr-tiny) is not installed";
    auto p = NetnsPair::create("mtr");
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
    const auto& A = pair_->nsA();
    const auto& B = pair_->nsB();
    const std::string failed = pair_->execAll({
        {A, {"ip", "route", "add", "default", "via", pair_->bIPv4()}},
        {A, {"ip", "-6", "route", "add", "default", "via", pair_->bIPv6()}},
        {B, {"ip", "route", "add", "default", "via", pair_->aIPv4()}},
        {B, {"ip", "-6", "route", "add", "default", "via", pair_->aIPv6()}},
        {B, {"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}},
    });
    ASSERT_EQ(failed, "");
    auto s = NewPacketSender(ProbeProgram{"ip", {"netns", "exec", A, "mtr-packet"}});
    ASSERT_TRUE(s) << s.error().message();
    sender_ = *s;
  }

  void TearDown() override {
    sender_.reset();
    pair_.reset();
  }

  static IPAddr ip(const std::string& s) { return IPAddr::parse(s).value(); }
  static ReplyQueue queue() { return std::make_shared<Channel<Reply>>(4); }
  static std::optional<Reply> recv(const ReplyQueue& q) {
    return q->recvUntil(std::chrono::steady_clock::now() + 10s);
  }

  std::unique_ptr<NetnsPair> pair_;
  std::shared_ptr<MTRPacketSender> sender_;
};

TEST_F(MtrPacketPeer, MtrPacketRepliesAndTtlExpiry) {
  struct Case {
    std::string name, target, local;
    uint8_t ttl;
    std::string type, from;
  } cases[] = {
      {"IPv4 far end", pair_->bIPv4(), pair_->aIPv4(), 64, "reply", pair_->bIPv4()},
      {"IPv4 behind far end, TTL 1", pair_->farIPv4(), pair_->aIPv4(), 1, "ttl-expired", pair_->bIPv4()},
      {"IPv6 far end", pair_->bIPv6(), pair_->aIPv6(), 64, "reply", pair_->bIPv6()},
      {"IPv6 behind far end, TTL 1", pair_->farIPv6(), pair_->aIPv6(), 1, "ttl-expired", pair_->bIPv6()},
  };
  std::vector<ReplyQueue> queues;
  uint32_t id = 100;
  for (const auto& c : cases) {
    queues.push_back(queue());
    sender_->SendICMPTraceroute(queues.back(), id++, ip(c.target), ip(c.local), c.ttl);
  }
  id = 100;
  for (size_t i = 0; i < std::size(cases); ++i, ++id) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = recv(queues[i]);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->ID, id);
    EXPECT_EQ(r->Type, c.type);
    ASSERT_TRUE(r->IP);
    EXPECT_EQ(r->IP->str(), c.from);
    EXPECT_GT(r->RTT, Duration(0));
  }
}

// Without a local address the driver asks the system for the one towards
// the target, in the namespace of the calling thread.
TEST_F(MtrPacketPeer, MtrPacketWithTheOutboundAddress) {
  const auto& A = pair_->nsA();
  auto local4 = pair_->runIn(A, [&] { return getOutboundIP(ip(pair_->bIPv4())); });
  auto local6 = pair_->runIn(A, [&] { return getOutboundIP(ip(pair_->bIPv6())); });
  ASSERT_TRUE(local4 && *local4 && local6 && *local6);
  EXPECT_EQ((*local4)->str(), pair_->aIPv4());
  EXPECT_EQ((*local6)->str(), pair_->aIPv6());

  auto q = queue();
  ASSERT_TRUE(pair_->runIn(A, [&] { sender_->SendICMPTraceroute(q, 7, ip(pair_->bIPv4()), std::nullopt, 64); }));
  auto r = recv(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "reply");

  // No route towards the resolvers: no local address.
  ASSERT_TRUE(pair_->exec(A, {"ip", "route", "del", "default"}).ok());
  auto none = pair_->runIn(A, [&] { return getOutboundIP(ip(pair_->farIPv4())); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(MtrPacketPeer, MtrPacketKilledClosesEveryWaitingQueue) {
  // A first answer shows mtr-packet itself is running (ip netns exec
  // replaces itself with it, so the pid is mtr-packet's).
  auto warm = queue();
  sender_->SendICMPTraceroute(warm, 1, ip(pair_->bIPv4()), ip(pair_->aIPv4()), 64);
  ASSERT_TRUE(recv(warm));
  std::ifstream comm("/proc/" + std::to_string(sender_->pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_EQ(name, "mtr-packet");

  // Probes to an address nobody holds on the link wait out their timeout.
  std::string silent = pair_->aIPv4().substr(0, pair_->aIPv4().rfind('.')) + ".99";
  auto shared = queue(), single = queue();
  sender_->SendICMPTraceroute(shared, 10, ip(silent), ip(pair_->aIPv4()), 64);
  sender_->SendICMPTraceroute(shared, 11, ip(silent), ip(pair_->aIPv4()), 64);
  sender_->SendICMPTraceroute(single, 12, ip(silent), ip(pair_->aIPv4()), 64);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(sender_->pid(), SIGKILL), 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(recv(shared));
  EXPECT_FALSE(recv(single));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // closed, not timed out
  EXPECT_TRUE(sender_->dead());

  // The caller keeps running: later requests go nowhere and end at once.
  auto late = queue();
  sender_->SendICMPTraceroute(late, 13, ip(pair_->bIPv4()), ip(pair_->aIPv4()), 64);
  EXPECT_FALSE(recv(late));
}

}  // namespace
}  // namespace qv::diag
