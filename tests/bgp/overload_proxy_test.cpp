// The overload test of the listener, the PROXY line of the relay and the
// relay environment.
#include <gtest/gtest.h>

#include "bgp/overload.hpp"
#include "bgp/proxy_line.hpp"
#include "support/log_lines.hpp"

namespace qv::bgp {
namespace {

using testsupport::LogLines;

// Its text must reappear in the parentheses of the expected log line below.
const ErrorKind kNoLoad("load unreadable");

// The limit is twice the processor count and is itself still accepted: with 4 processors a load of
// 8.0 passes and 8.01 is refused.
TEST(Overload, StrictlyAboveTwiceTheProcessors) {
  struct Case {
    const char* name;
    Result<SystemLoad> load;
    bool overloaded;
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {"idle", SystemLoad{0.0, 4}, false, nullptr},
      {"exactly twice the processors", SystemLoad{8.0, 4}, false, nullptr},
      {"just above", SystemLoad{8.01, 4}, true, nullptr},
      {"one processor, exactly 2", SystemLoad{2.0, 1}, false, nullptr},
      {"one processor, just above 2", SystemLoad{2.01, 1}, true, nullptr},
      {"unreadable load fails open", fail(kNoLoad), false,
       "cannot check for load avg (load unreadable), failing open to accept session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's lines out of the next one's comparison.
    LogLines log;
    RelayEnv env;
    env.loadSource = [&] { return c.load; };
    EXPECT_EQ(tooOverloadedToAcceptNewSessions(env), c.overloaded);
    if (c.log) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// The values depend on the host, so only their lower bounds can be checked.
TEST(Overload, SystemLoadOfThisHost) {
  auto l = readSystemLoad();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GE(l->load1, 0.0);
  EXPECT_GE(l->cpus, 1);
}

TEST(RelayEnvironment, OneProcessWideEnvAndExitThroughItsHook) {
  EXPECT_EQ(&relayEnv(), &relayEnv());
  RelayEnv env;
  // A hook of a test does not come back: it throws to the test.
  env.exit = [](int status) { throw status; };
  // The status thrown by the hook travels through relayExit to the catch, whose return skips the
  // failure at the end.
  try {
    relayExit(env, 3);
  } catch (int status) {
    EXPECT_EQ(status, 3);
    return;
  }
  ADD_FAILURE() << "relayExit came back";
}

// Source comes before destination, and both addresses before both ports. IPv6 text is put in its
// short lower-case form without the zone, and a mapped pair becomes TCP4. Mixed families, a host
// name, a missing port or one outside 0 to 65535 (65536, -1) give the UNKNOWN line, even when the
// other end is valid.
TEST(ProxyLine, VersionOneLineByAddresses) {
  struct Case {
    const char* src;
    const char* dst;
    const char* line;
  } cases[] = {
      {"192.0.2.1:40000", "192.0.2.2:179", "PROXY TCP4 192.0.2.1 192.0.2.2 40000 179\r\n"},
      {"[2001:db8::1]:40000", "[2001:db8::2]:179", "PROXY TCP6 2001:db8::1 2001:db8::2 40000 179\r\n"},
      {"[2001:DB8:0::1]:40000", "[2001:db8::2]:179", "PROXY TCP6 2001:db8::1 2001:db8::2 40000 179\r\n"},
      {"[fe80::1%veth0]:40000", "[fe80::2%veth0]:179", "PROXY TCP6 fe80::1 fe80::2 40000 179\r\n"},
      {"[::ffff:192.0.2.1]:40000", "[::ffff:192.0.2.2]:179", "PROXY TCP4 192.0.2.1 192.0.2.2 40000 179\r\n"},
      {"192.0.2.1:40000", "[2001:db8::2]:179", "PROXY UNKNOWN\r\n"},
      {"router.example:40000", "192.0.2.2:179", "PROXY UNKNOWN\r\n"},
      {"192.0.2.1", "192.0.2.2:179", "PROXY UNKNOWN\r\n"},
      {"192.0.2.1:65536", "192.0.2.2:179", "PROXY UNKNOWN\r\n"},
      {"192.0.2.1:-1", "192.0.2.2:179", "PROXY UNKNOWN\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyProtocolV1Line(Addr{"tcp", c.src}, Addr{"tcp", c.dst}), c.line) << c.src << " " << c.dst;
}

}  // namespace
}  // namespace qv::bgp
