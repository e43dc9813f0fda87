// "/mtr" with the real mtr-packet through a chain of network namespaces:
// the prober in A, B forwarding as a router, the target in C behind it.
#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "diag/mtr_handler.hpp"
#include "support/netns.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;

class Lines final : public net::BodyWriter {
 public:
  Error write(std::string_view data) override {
    if (!data.empty()) lines.push_back(std::string(data));
    return {};
  }
  Error end() override { return {}; }
  std::vector<std::string> lines;
};

struct Hop {
  std::string Type, IP;
  int64_t RTT = 0;
};

// The slots of a line; Type "" for an empty one.
std::vector<Hop> hopsOf(const std::string& line) {
  std::vector<Hop> out;
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  if (!v) return out;
  for (const auto& item : v->items) {
    Hop h;
    if (!item.isNull()) {
      h.Type = item.find("Type")->text;
      h.IP = item.find("IP")->text;
      h.RTT = std::stoll(item.find("RTT")->text);
    }
    out.push_back(h);
  }
  return out;
}

class MtrThroughARouter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    if (!testsupport::haveProgram("mtr-packet")) GTEST_SKIP() << "mtr-packet (mtr-tiny) is not installed";
    auto p = NetnsPair::create("mtrh");
    ASSERT_TRUE(p) << p.error().message();
    chain_ = std::move(*p);
    ASSERT_FALSE(chain_->addNamespaceBehindB());
    const auto& A = chain_->nsA();
    const auto& B = chain_->nsB();
    const std::string failed = chain_->execAll({
        {A, {"ip", "route", "add", "default", "via", chain_->bIPv4()}},
        {A, {"ip", "-6", "route", "add", "default", "via", chain_->bIPv6()}},
        {B, {"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}},
    });
    ASSERT_EQ(failed, "");
    auto s = NewPacketSender(ProbeProgram{"ip", {"netns", "exec", A, "mtr-packet"}});
    ASSERT_TRUE(s) << s.error().message();
    sender_ = *s;
  }
  void TearDown() override {
    sender_.reset();
    chain_.reset();
  }

  // One whole request, its body run on a task inside A (where the driver
  // learns the local address towards the target).
  std::vector<std::string> mtr(const std::string& target, bool ping) {
    MtrEnv env;
    env.driver = [s = sender_]() -> Result<ProbeSend> { return probeSendOf(s); };
    net::Request req;
    req.headers.set("mtr-address", target);
    if (ping) req.headers.set("justping", "true");
    auto resp = s2cMtrRequestHandler(req, env);
    EXPECT_EQ(resp.status, 200) << resp.body;
    Lines lines;
    if (resp.stream) {
      EXPECT_TRUE(chain_->runIn(chain_->nsA(), [&] { resp.stream(lines); }));
    }
    return lines.lines;
  }

  std::unique_ptr<NetnsPair> chain_;
  std::shared_ptr<MTRPacketSender> sender_;
};

TEST_F(MtrThroughARouter, MtrPacketTracerouteSeesTheRouterThenTheTarget) {
  struct Case {
    std::string target, router;
  } cases[] = {
      {chain_->farIPv4(), chain_->bIPv4()},
      {chain_->farIPv6(), chain_->bIPv6()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto lines = mtr(c.target, false);
    // A line per reply (the router's, the target's) and the last one.
    ASSERT_GE(lines.size(), 3u);
    auto last = hopsOf(lines.back());
    ASSERT_EQ(last.size(), kMtrHops);
    EXPECT_EQ(last[0].Type, "ttl-expired");
    EXPECT_EQ(last[0].IP, c.router);
    EXPECT_EQ(last[1].Type, "reply");
    EXPECT_EQ(last[1].IP, c.target);
    EXPECT_GT(last[1].RTT, 0);
    // Probes past the target's distance stop once it answered: only those
    // already under way when its answer came may follow, reaching it too.
    size_t beyond = 0;
    for (size_t i = 2; i < kMtrHops; i++) {
      if (last[i].Type.empty()) continue;
      beyond++;
      EXPECT_EQ(last[i].Type, "reply");
      EXPECT_EQ(last[i].IP, c.target);
    }
    EXPECT_LT(beyond, 29u) << lines.back();
    EXPECT_EQ(lines[lines.size() - 2], lines.back());
  }
}

TEST_F(MtrThroughARouter, MtrPacketPingGetsFourReplies) {
  auto lines = mtr(chain_->farIPv4(), true);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    auto hops = hopsOf(lines[i]);
    size_t filled = 0;
    for (const auto& h : hops) filled += h.Type.empty() ? 0 : 1;
    EXPECT_EQ(filled, i + 1) << lines[i];
  }
  auto last = hopsOf(lines.back());
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(last[i].Type, "reply");
    EXPECT_EQ(last[i].IP, chain_->farIPv4());
  }
  for (size_t i = 4; i < kMtrHops; i++) EXPECT_EQ(last[i].Type, "");
}

}  // namespace
}  // namespace qv::diag
