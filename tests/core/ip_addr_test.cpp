/*
 * Checks that IP addresses parse into one canonical text form and survive a trip through a socket
 * address. IPv4-mapped IPv6 input must come out as plain IPv4, while zones, brackets and
 * incomplete addresses are refused.
 */
#include "core/ip_addr.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace qv {
namespace {

TEST(IPAddr, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
    bool v4;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", true},      {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"FD00::0:1", "fd00::1", false},     {"::", "::", false},
      {"10.1.2", nullptr, false},          {"fe80::1%eth0", nullptr, false},
      {"[::1]", nullptr, false},           {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IPAddr::parse(c.in);
    ASSERT_EQ(a.has_value(), c.out != nullptr);
    // A refused input has no value to read; the assertion above has already confirmed that refusal
    // was expected.
    if (!a) continue;
    EXPECT_EQ(a->str(), c.out);
    EXPECT_EQ(a->is4(), c.v4);
  }
}

TEST(IPAddr, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.1", "2001:db8::7"}) {
    SCOPED_TRACE(text);
    auto a = IPAddr::parse(text);
    ASSERT_TRUE(a);
    sockaddr_storage ss{};
    a->toSockaddr(179, ss);
    // The port 179 is not part of an IPAddr, so only the address has to match.
    auto back = IPAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a);
  }
}

}  // namespace
}  // namespace qv
