/*
 * Checks TCP MD5 keys for BGP peers at three levels: the bytes of the option's argument, the
 * kernel's answer when the option is set on a loopback listener, and the lines applyMD5s logs for
 * a table of sessions. The byte test needs no socket. The tests on a fixture each get a listener
 * of their own and are skipped where the kernel lacks the option. Log checks create their LogLines
 * before calling applyMD5s, so that its lines are captured.
 */
#include "bgp/md5.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/tcp.hpp"
#include "support/log_lines.hpp"

namespace qv::bgp {
namespace {

using testsupport::LogLines;

// A text that does not parse fails the test but still yields a default IPAddr, so the caller can
// go on without reading an empty result.
IPAddr ip(const char* s) {
  auto a = IPAddr::parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IPAddr{});
}

std::vector<uint8_t> bytesOf(const tcpMD5sig& sig) {
  std::vector<uint8_t> b(sizeof sig);
  std::memcpy(b.data(), &sig, sizeof sig);
  return b;
}

// Copying with memcpy allows any offset, aligned or not. There is no bounds check: at + 2 must not
// pass the end of b.
uint16_t hostU16(const std::vector<uint8_t>& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Every byte of the argument the kernel reads: the ones named, and zero
// everywhere else.
TEST(TCPMD5, ArgumentBytesByPeer) {
  // One byte more than the key field holds: the argument then carries 80 bytes of key but a length
  // of 81.
  const std::string long81(81, 'k');
  struct Case {
    const char* peer;
    std::string password;
    uint16_t family;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> set;  // offset, bytes
  } cases[] = {
      {"192.0.2.1", "s3cret", AF_INET, {{4, {0xC0, 0x00, 0x02, 0x01}}}},
      {"::ffff:192.0.2.1", "s3cret", AF_INET, {{4, {0xC0, 0x00, 0x02, 0x01}}}},
      {"2001:db8::1",
       "s3cret",
       AF_INET6,
       {{8, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}}},
      {"192.0.2.1", long81, AF_INET, {{4, {0xC0, 0x00, 0x02, 0x01}}}},
      {"192.0.2.1", "", AF_INET, {{4, {0xC0, 0x00, 0x02, 0x01}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " with a key of " + std::to_string(c.password.size()));
    const auto b = bytesOf(buildTCPMD5Sig(ip(c.peer), c.password));
    ASSERT_EQ(b.size(), 216u);
    std::vector<uint8_t> want(216, 0);
    std::memcpy(want.data(), &c.family, 2);  // host byte order
    // Offsets count from the start of the socket address: an IPv4 address follows family and port
    // at 4, an IPv6 one follows the flow label too, at 8. The mapped peer expects the IPv4 layout.
    for (const auto& [at, bytes] : c.set) std::copy(bytes.begin(), bytes.end(), want.begin() + at);
    want[128] = 1;  // flags
    want[129] = 0;  // prefix length
    const uint16_t keylen = static_cast<uint16_t>(c.password.size());
    std::memcpy(want.data() + 130, &keylen, 2);
    // The key field runs from 136 to 216, the end of the buffer, so without the cap the 81-byte
    // key would be written past it.
    std::copy_n(c.password.begin(), std::min<size_t>(c.password.size(), 80), want.begin() + 136);
    EXPECT_EQ(b, want);
    EXPECT_EQ(hostU16(b, 0), c.family);
    EXPECT_EQ(hostU16(b, 130), c.password.size());
  }
}

// A loopback listening socket on an ephemeral port: nothing connects to it.
class MD5OnListener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l4 = TCPListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l4) << l4.error().message();
    v4_ = std::move(*l4);
    // Tries a key of ordinary length first. Only ENOPROTOOPT skips; any other error is left for
    // the test bodies to report.
    auto probe = setTCPMD5Option(v4_->fd(), ip("192.0.2.1"), "0123456789abcdef");
    if (probe && sysErrno(probe) == ENOPROTOOPT) GTEST_SKIP() << "kernel without TCP MD5 support";
  }
  static BgpSessionConfig entry(const char* theirIP, std::string password) {
    BgpSessionConfig s;
    s.TheirIP = theirIP;
    s.EncMD5Password = std::move(password);
    return s;
  }
  std::unique_ptr<TCPListener> v4_;
};

TEST_F(MD5OnListener, KernelTakesA16ByteKeyAndRefusesAn81ByteOne) {
  // The result is an error that is empty on success, so false means the kernel took the key.
  EXPECT_FALSE(setTCPMD5Option(v4_->fd(), ip("192.0.2.1"), "0123456789abcdef"));
  auto e = setTCPMD5Option(v4_->fd(), ip("192.0.2.1"), std::string(81, 'p'));
  ASSERT_TRUE(e);
  EXPECT_EQ(sysErrno(e), EINVAL);
  // Exactly 80 bytes is the kernel's limit, still accepted.
  EXPECT_FALSE(setTCPMD5Option(v4_->fd(), ip("192.0.2.3"), std::string(80, 'p')));
}

TEST_F(MD5OnListener, ApplyLogsOnlyFailuresAndNeverThePassword) {
  const std::string longSecret = "TopSecret-" + std::string(71, 'x');  // 81 bytes
  ASSERT_EQ(longSecret.size(), 81u);
  const std::vector<BgpSessionConfig> table = {
      entry("192.0.2.1", "firstSecretKey16"),
      entry("not-an-ip", ""),                 // no key: silently skipped
      entry("192.0.2.2", longSecret),         // refused by the kernel
      entry("2001:db8::1", "v6SecretKey"),   // other family: skipped
      entry("bad ip", "anotherSecret"),       // logged by its text
      entry("::ffff:192.0.2.4", "mappedKey"),  // an IPv4 peer
      entry("192.0.2.5", "lastSecretKey"),    // still tried after the failure
  };
  LogLines log;
  applyMD5s(v4_->fd(), table);
  auto lines = log.lines();
  // Seven entries give two lines, in table order: the refused key, then the unreadable address
  // that has a password.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("192.0.2.2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Invalid argument"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "invalid IP in the MD5 config bad ip");
  for (const auto& s : table) {
    if (s.EncMD5Password.empty()) continue;
    EXPECT_FALSE(log.anyContains(s.EncMD5Password)) << s.EncMD5Password;
  }
  // The loop looks for whole passwords only; this also catches the long one logged in part.
  EXPECT_FALSE(log.anyContains("TopSecret"));
}

TEST_F(MD5OnListener, IPv6ListenerTakesOnlyIPv6Peers) {
  auto l6 = TCPListener::listen("[::1]:0");
  if (!l6) GTEST_SKIP() << "no IPv6 loopback: " << l6.error().message();
  LogLines log;
  // An IPv4 key with an over-long password would be refused (and logged) if
  // it were tried on this socket.
  applyMD5s((*l6)->fd(), {entry("192.0.2.1", std::string(81, 'p')), entry("2001:db8::1", "v6SecretKey")});
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  // The same over-long key for an IPv6 peer is logged, which shows that the silence above came
  // from skipping the IPv4 entry. The capture spans both calls, so one line is the total.
  applyMD5s((*l6)->fd(), {entry("2001:db8::2", std::string(81, 'p'))});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("2001:db8::2"), std::string::npos);
}

// The table is empty, so the line must come from the descriptor itself and not from an entry.
TEST(MD5, UnresolvableDescriptorIsLogged) {
  LogLines log;
  applyMD5s(-1, {});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("cannot resolve listen socket fd ", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace qv::bgp
