// The session match against a real link-local peer: two namespaces joined
// by a veth pair, so the address text carries the interface.
#include <gtest/gtest.h>

#include "bgp/session_table.hpp"
#include "core/tcp.hpp"
#include "support/netns.hpp"

namespace qv::bgp {
namespace {

TEST(SessionMatchNetns, LinkLocalPeerCarriesItsInterface) {
  if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
  auto pair = testsupport::NetnsPair::create("bgpll");
  ASSERT_TRUE(pair) << pair.error().message();
  auto& p = **pair;
  const std::string ifName = testsupport::NetnsPair::kIfName;
  // Fixed link-local addresses, usable at once (no duplicate detection).
  for (const auto& [ns, addr] : {std::pair{p.nsA(), "fe80::a/64"}, std::pair{p.nsB(), "fe80::b/64"}}) {
    auto r = p.exec(ns, {"ip", "-6", "addr", "add", addr, "dev", ifName, "nodad"});
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // A socket stays in the namespace it was created in, so only listening and dialing go through
  // runIn, and accept can be called from outside. The outer result tells whether the namespace was
  // entered, the inner one whether the call worked. Port 0 lets the kernel choose.
  auto listener = p.runIn(p.nsA(), [&] { return TCPListener::listen("[fe80::a%" + ifName + "]:0"); });
  ASSERT_TRUE(listener && *listener) << (listener ? listener->error().message() : "cannot enter namespace");
  auto& l = **listener;
  const std::string target = "[fe80::a%" + ifName + "]:" + std::to_string(l->port());

  auto dialed = p.runIn(p.nsB(), [&] {
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    // The source address is fixed so that the text the listener sees is known beforehand.
    return dialTCP(target, ctx, "fe80::b%" + ifName);
  });
  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().message() : "cannot enter namespace");
  // The dial has completed by now and the connection waits in the listener's queue, so one thread
  // is enough.
  auto accepted = l->accept();
  ASSERT_TRUE(accepted) << accepted.error().message();

  const std::string host = peerHostText((*accepted)->remoteAddr());
  EXPECT_EQ(host, "fe80::b%" + ifName);
  BgpSessionConfig zoned, bare;
  zoned.TheirIP = "fe80::b%" + ifName;
  bare.TheirIP = "fe80::b";
  EXPECT_TRUE(sessionMatches({zoned}, host));
  // The interface is part of the compared text, so an entry without it does not match.
  EXPECT_FALSE(sessionMatches({bare}, host));
  (*accepted)->close();
  (**dialed)->close();
  l->close();
}

}  // namespace
}  // namespace qv::bgp
