/*
 * Exercises a real namespace pair, then the command helpers on their own. The pair test connects
 * over the link by IPv4 and IPv6, checks the addresses that ip reports, and leaves a process
 * running to show that destruction still removes both namespaces. It skips where namespaces cannot
 * be made.
 */
#include "netns.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/tcp.hpp"

namespace qv::testsupport {
namespace {

bool netnsExists(const std::string& ns) { return std::filesystem::exists("/var/run/netns/" + ns); }

TEST(Netns, PairCarriesTrafficAndIsRemoved) {
  if (auto why = netnsUnavailable()) GTEST_SKIP() << *why;
  std::string a, b;
  {
    auto pair = NetnsPair::create("sup");
    ASSERT_TRUE(pair) << pair.error().message();
    auto& p = **pair;
    a = p.nsA();
    b = p.nsB();
    EXPECT_TRUE(netnsExists(a));
    EXPECT_TRUE(netnsExists(b));

    // The IPv6 address needs brackets so that the colon before the port can be told from its own.
    for (const auto& [listenIP, port] : {std::pair{p.bIPv4(), "4711"}, std::pair{"[" + p.bIPv6() + "]", "4712"}}) {
      SCOPED_TRACE(listenIP);
      auto l = p.runIn(b, [&] { return TCPListener::listen(listenIP + ":" + port); });
      // Two layers can fail: the outer optional is empty when the namespace could not be entered,
      // and the inner result holds the listen error.
      ASSERT_TRUE(l && *l) << (l ? (*l).error().message() : "no namespace");
      std::thread acceptor([&] { (void)(**l)->accept(); });
      auto c = p.runIn(a, [&] { return dialTCP(listenIP + ":" + port, Context::withTimeout(Context::background(), 5s)); });
      ASSERT_TRUE(c && *c) << (c ? (*c).error().message() : "no namespace");
      acceptor.join();
    }

    auto r = p.exec(a, {"ip", "-br", "addr", "show", NetnsPair::kIfName});
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find(p.aIPv4() + "/24"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(p.aIPv6() + "/64"), std::string::npos) << r.output;

    // A process left running inside does not keep the namespace alive.
    pid_t sleeper = startProcess(NetnsPair::inNetns(b, {"sleep", "60"}));
    ASSERT_GT(sleeper, 0);
  }
  // The names were copied out because the pair is gone by now, its destructor having run at the
  // end of the block.
  EXPECT_FALSE(netnsExists(a));
  EXPECT_FALSE(netnsExists(b));
}

TEST(Netns, RunCommand) {
  auto ok = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(ok.status, 3);
  EXPECT_NE(ok.output.find("out"), std::string::npos);
  EXPECT_NE(ok.output.find("err"), std::string::npos);
  // Nothing was started, so the status keeps its initial -1.
  EXPECT_EQ(runCommand({"qv-no-such-program"}).status, -1);
  EXPECT_TRUE(haveProgram("sh"));
  EXPECT_FALSE(haveProgram("qv-no-such-program"));
}

}  // namespace
}  // namespace qv::testsupport
