/*
 * Checks a wrapper that counts written bytes and reads the kernel's TCP figures, using real
 * loopback sockets. A helper connects two ends; the tests wrap the client end directly or beneath
 * another layer, offer kinds of connection that must be refused, and follow a close through the
 * report callback down to the socket.
 */
#include "tunnel/bbrconn.hpp"

#include <gtest/gtest.h>

#include "core/tcp.hpp"
#include "fakes.hpp"
#include "net/tls.hpp"

namespace qv::tunnel {
namespace {

using namespace testing;

struct TCPPair {
  std::shared_ptr<SocketConn> client, server;
};
TCPPair tcpPair() {
  auto ln = TCPListener::listen("127.0.0.1:0");
  TCPPair p;
  // accept() blocks until the dial below arrives, so it runs on its own thread; the join completes
  // p.server before p is returned.
  std::thread t([&] { p.server = *(*ln)->accept(); });
  p.client = *dialTCP((*ln)->addr().str(), Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  t.join();
  return p;
}

TEST(BBRConn, WrapsPlainTCPAndThroughExposingLayers) {
  auto p = tcpPair();
  // Directly, and beneath a layer that exposes what it wraps.
  for (ConnPtr c : {ConnPtr(p.client), ConnPtr(std::make_shared<NamedConn>(p.client, "l", "r"))}) {
    // Both passes wrap the same socket, so the first wrapper must leave it open when it goes, and
    // each count starts afresh: 7 bytes both times, not 14.
    auto w = bbrconn::Wrap(c);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->write(bytesOf("counted")));
    EXPECT_EQ((*w)->BytesWritten(), 7u);
    auto ti = (*w)->tcpInfo();
    ASSERT_TRUE(ti) << ti.error().message();
    EXPECT_GT(ti->SenderMSS, 0u);
    EXPECT_GE(ti->SysSegsOut, 1u);
    EXPECT_EQ((*w)->underlying(), c);
  }
}

TEST(BBRConn, RefusesTLSAndPipes) {
  auto p = tcpPair();
  net::TLSConfig cfg;
  cfg.serverName = "relay.test";
  auto tctx = net::TLSContext::make(cfg, net::TLSRole::Client);
  ASSERT_TRUE(tctx);
  auto tls = net::TLSConn::client(p.client, *tctx);
  ASSERT_TRUE(tls);
  auto w = bbrconn::Wrap(*tls);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrNotTCP));
  EXPECT_NE(w.error().message().find("TLSConn"), std::string::npos) << w.error().message();
  auto [a, b] = makePipe();
  EXPECT_FALSE(bbrconn::Wrap(a));
}

TEST(BBRConn, CloseReportsCountersThenCloses) {
  auto p = tcpPair();
  uint64_t written = 0;
  Error firstErr;
  TCPInfo info;
  // The callback fills locals that are checked right after close(), so it must have run by the
  // time close() returns.
  auto w = bbrconn::Wrap(p.client, [&](uint64_t n, const TCPInfo& ti, const BBRInfo&, const Error& e) {
    written = n;
    info = ti;
    firstErr = e;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write(std::vector<uint8_t>(1000, 1)));
  EXPECT_FALSE((*w)->close());
  EXPECT_EQ(written, 1000u);
  EXPECT_GT(info.SenderMSS, 0u);
  // Unless the host runs BBR, its information is the first error.
  if (firstErr) {
    EXPECT_TRUE(firstErr.is(ErrNotBBR)) << firstErr.message();
  }
  // This reads from the socket itself, so the failure shows that close() reached through the
  // wrapper.
  uint8_t buf[10];
  EXPECT_FALSE(p.client->read(buf));
}

TEST(BBRConn, BBRInfoAsJSON) {
  BBRInfo b{.MaxBW = 125000000, .MinRTT = std::chrono::microseconds(1500), .PacingGain = 739, .CongWindowGain = 512};
  EXPECT_EQ(toJSON(b), R"({"max_bw":125000000,"min_rtt":1500,"pacing_gain":739,"cwnd_gain":512})");
}

}  // namespace
}  // namespace qv::tunnel
