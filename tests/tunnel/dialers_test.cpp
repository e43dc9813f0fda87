/*
 * Tests the outbound relay dialers over TCP, websocket and kernel SCTP, one dial at a time and
 * then under the frame connection that redials. The fixture starts an echoing relay and installs a
 * client certificate, CA pool and log sink in process-wide settings. Dialers read those settings,
 * so they have to be in place before a dialer is made, and teardown puts them back for the next
 * test. Checks look at both ends: the connection or error the dial returns, and what the relay, a
 * misbehaving listener or an external program saw. Deadlines run on a manual clock where the exact
 * moment matters and on short real timeouts elsewhere. Tests that need openssl, microsocks, Python
 * websockets or kernel SCTP skip themselves when it is absent.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "control/globals.hpp"
#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/tcp.hpp"
#include "fakes.hpp"
#include "net/test_util.hpp"
#include "net/tls.hpp"
#include "service/client_cert.hpp"
#include "service/settings.hpp"
#include "standin/relay.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/fcconn.hpp"
#include "tunnel/relay_tls.hpp"

namespace qv::tunnel {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace nt = qv::net::testing;

constexpr const char* kUUID = "3f0c6a2e-5b1d-4c8e-9a7f-0d2e4b6c8a1f";
// The server name a relay must see in the TLS handshake. The UUID and "-sctp" form a single DNS
// label, so a certificate for *.relay.lab.quorvane.test covers it.
const std::string kExpectedServerName = std::string(kUUID) + "-sctp.relay.lab.quorvane.test";

// Drops trailing line ends, so two PEM texts that differ only in their final newline compare
// equal.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Reads one frame's payload from a backend connection.
std::optional<std::string> readFrame(Conn& c) {
  // The length prefix is two bytes, high byte first: 0x01 0x02 announces 1 * 256 + 2 = 258 payload
  // bytes, and 65535 is the largest length it can express.
  uint8_t h[2];
  // readFull returns an error that tests true on failure, so a connection that ends inside the
  // prefix or the payload gives nullopt instead of a shortened frame.
  if (readFull(c, h)) return std::nullopt;
  std::string p((size_t{h[0]} << 8) | h[1], '\0');
  if (readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(p.data()), p.size()))) return std::nullopt;
  return p;
}
bool writeFrame(Conn& c, std::string_view payload) {
  std::vector<uint8_t> out;
  appendFrame(out, bytesOf(payload));
  return static_cast<bool>(c.write(out));
}

// A session's identity for the relay dialers (client certificate, CA pool),
// a stand-in relay that echoes, markers below a private folder and captured
// log lines.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are global to the process, so whatever is set here has to be undone in
    // TearDown.
    serviceSettings().pathRoot = dir.path();
    TLSCertificate cert;
    makeClientSSLCert(cert);
    setOurClientCert(cert);
    // Kept so a test can compare it with the certificate the relay received.
    clientCertPEM = cert.certPEM;
    auto r = standin::Relay::start({});
    ASSERT_TRUE(r) << r.error().message();
    relay = std::move(*r);
    // The relay's CA is available only once the relay has started, and the pool must be installed
    // before a dial, or the relay's certificate would not verify.
    auto pool = net::CertPool::fromPEM(relay->caPEM());
    ASSERT_TRUE(pool);
    setDialTLSCertPool(*pool);
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs += line;
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is detached first; a line logged later must not reach
    // the destroyed log buffer.
    setLogSink(nullptr);
    relay.reset();
    setDialTLSCertPool(nullptr);
    debugConnectionFlag = false;
    unsetenv("QUORVANEDEBUGTLS");
    serviceSettings().pathRoot.clear();
    // A default-constructed ServiceSettings supplies the original proxy address, so the default is
    // not repeated here.
    serviceSettings().socks5Address = ServiceSettings().socks5Address;
  }
  // Returns a copy taken under the lock, because dials running on other threads may log while a
  // test reads.
  std::string logText() {
    std::lock_guard lk(logMu);
    return logs;
  }
  // The time starts at the call, so each dial should get a context of its own instead of sharing
  // one that has partly run down.
  static ContextPtr within(Duration d) { return Context::withTimeout(Context::background(), d); }

  nt::TempDir dir;
  std::string clientCertPEM;
  std::unique_ptr<standin::Relay> relay;
  std::mutex logMu;
  std::string logs;
};

TEST_F(DialerTest, TCPDialerOpensRelayTLSWithTheSessionIdentity) {
  debugConnectionFlag = true;
  auto d = newOutboundTCPDialer("127.0.0.1", relay->address(), kUUID);
  EXPECT_FALSE(d->useSOCKS);
  EXPECT_EQ(d->Label(), "127.0.0.1:0|" + relay->address());
  auto c = d->DialContext(within(seconds(5)));
  ASSERT_TRUE(c) << c.error().message();
  // The dial hands back a general connection; the cast shows that it is the TLS layer itself and
  // gives access to the negotiated parameters.
  auto tls = std::dynamic_pointer_cast<net::TLSConn>(*c);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->negotiatedProtocol(), "quorvane");
  EXPECT_EQ(tls->version(), net::TLSVersion::TLS13);
  ASSERT_TRUE(writeFrame(**c, "an echoed data frame"));
  EXPECT_EQ(readFrame(**c), "an echoed data frame");
  // The size is asserted before the first elements are read, and it also shows that one dial made
  // one handshake.
  ASSERT_EQ(relay->serverNames().size(), 1u);
  EXPECT_EQ(relay->serverNames()[0], kExpectedServerName);
  EXPECT_EQ(trimmed(relay->clientCertificates()[0]), trimmed(clientCertPEM));
  EXPECT_NE(logText().find("TCP Dialed to " + (*c)->localAddr().str() + "->" + relay->address()), std::string::npos)
      << logText();
  (*c)->close();
}

TEST_F(DialerTest, DialersOfOneSessionShareTheirTLSContext) {
  auto a = relayTLSContext(kUUID, false);
  ASSERT_TRUE(a) << a.error().message();
  // Compares the context handles, not their settings: equal arguments with unchanged certificate
  // and pool must give the very same context.
  EXPECT_EQ(relayTLSContext(kUUID, false).value(), *a);
  EXPECT_EQ(newOutboundTCPDialer("127.0.0.1", relay->address(), kUUID)->localDialer.tls, *a);
  // Anything that changes the settings gets a context of its own.
  EXPECT_NE(relayTLSContext(kUUID, true).value(), *a);
  EXPECT_NE(relayTLSContext("another-endpoint-uuid", false).value(), *a);
  // Replacing the global client certificate must not leave later dialers with the cached context,
  // or they would present the old identity.
  TLSCertificate fresh;
  makeClientSSLCert(fresh);
  setOurClientCert(fresh);
  auto b = relayTLSContext(kUUID, false);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  ASSERT_TRUE((*b)->config().certificate);
  EXPECT_EQ((*b)->config().certificate->certPEM, fresh.certPEM);
  // This pool is parsed from the same PEM as the one already installed, yet a new context is
  // expected: the new pool counts as a change even with equal contents.
  setDialTLSCertPool(*net::CertPool::fromPEM(relay->caPEM()));
  EXPECT_NE(relayTLSContext(kUUID, false).value(), *b);
}

TEST_F(DialerTest, TCPDialerFailuresAreReturnedAndLogged) {
  debugConnectionFlag = true;
  // A port nobody listens on, so the connection is refused at once and the five seconds are not
  // used up.
  uint16_t closedPort = nt::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(closedPort);
  auto c = newOutboundTCPDialer("127.0.0.1", addr, kUUID)->DialContext(within(seconds(5)));
  ASSERT_FALSE(c);
  EXPECT_NE(logText().find("failed to dial to " + addr + ": "), std::string::npos) << logText();
  // A relay address that does not resolve fails at every dial.
  auto bad = newOutboundTCPDialer("127.0.0.1", "no-such-relay.invalid:443", kUUID);
  EXPECT_FALSE(bad->DialContext(within(seconds(5))));
  EXPECT_FALSE(bad->DialContext(within(seconds(5))));
}

TEST_F(DialerTest, KeyLogSwitchPerDialerKind) {
  struct Case {
    std::string value;
    bool tcpAndWebsocket;  // key log of TCP and websocket dialers
    bool sctp;             // key log of SCTP dials
  } cases[] = {
      {Version, true, false},
      {"some-other-value", false, true},
      {"", false, false},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE("QUORVANEDEBUGTLS=" + cs.value);
    // An empty value leaves the variable set but empty, which must switch off both rules;
    // otherwise "" would pass for a value other than the version.
    setenv("QUORVANEDEBUGTLS", cs.value.c_str(), 1);
    EXPECT_EQ(keyLogSwitch(KeyLogRule::SameAsVersion), cs.tcpAndWebsocket);
    EXPECT_EQ(keyLogSwitch(KeyLogRule::OtherThanVersion), cs.sctp);
    auto d = newOutboundTCPDialer("127.0.0.1", relay->address(), kUUID);
    // Evaluated when the dialer is made: changing the variable later does
    // not matter.
    unsetenv("QUORVANEDEBUGTLS");
    ::testing::internal::CaptureStderr();
    auto c = d->DialContext(within(seconds(5)));
    // The capture ends before the assertion below, which leaves the test on failure and would
    // otherwise keep stderr redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error().message();
    (*c)->close();
    // These labels belong to the TLS 1.3 key log format. One covers the handshake and the other
    // the application data, so both stages are checked.
    EXPECT_EQ(err.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET ") != std::string::npos, cs.tcpAndWebsocket) << err;
    EXPECT_EQ(err.find("CLIENT_TRAFFIC_SECRET_0 ") != std::string::npos, cs.tcpAndWebsocket) << err;
  }
}

TEST_F(DialerTest, TCPDialerFromA255AddressAlwaysUsesTheProxy) {
  // No proxy listens: the dial fails and the relay never sees a connection.
  serviceSettings().socks5Address = "127.0.0.1:" + std::to_string(nt::freePort());
  auto d = newOutboundTCPDialer("255.255.255.255", relay->address(), kUUID);
  EXPECT_TRUE(d->useSOCKS);
  EXPECT_EQ(d->Label(), "255.255.255.255:0|" + relay->address());
  EXPECT_FALSE(d->DialContext(within(seconds(2))));
  // A count of zero shows that the dialer did not fall back to a direct connection when the proxy
  // was unreachable.
  EXPECT_EQ(relay->stats().accepted, 0u);
  EXPECT_FALSE(newOutboundTCPDialer("10.1.2.3", relay->address(), kUUID)->useSOCKS);
}

TEST_F(DialerTest, SCTPDialGivesUpAtItsDeadline) {
  struct Case {
    const char* name;
    std::optional<Duration> ctxDeadline;
    Duration givesUpAfter;
  } cases[] = {
      {"no deadline: 5 seconds", std::nullopt, seconds(5)},
      {"the context's deadline", seconds(2), seconds(2)},
  };
  debugConnectionFlag = true;
  // Nothing listens here; where the kernel lacks SCTP the connect task fails
  // at once with the system's error, and only logs it.
  auto d = newOutboundSCTPTLSDialer("127.0.0.1", "127.0.0.1:9", kUUID);
  EXPECT_EQ(d->Label(), "SCTP 127.0.0.1:9");
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // With a manual clock the five-second case needs no real waiting: 4999 ms must not end the
    // dial, and one more millisecond must.
    auto clock = std::make_shared<ManualClock>();
    auto ctx = backgroundOn(clock);
    if (cs.ctxDeadline) ctx = Context::withTimeout(ctx, *cs.ctxDeadline);
    std::optional<Result<ConnPtr>> got;
    std::thread t([&] { got = d->DialContext(ctx); });
    // Time may move only once something sleeps on this clock; an earlier advance could pass before
    // the dial had set its limit.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(cs.givesUpAfter - milliseconds(1));
    // Real time, giving the dial thread a chance to return too early if it is going to.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(got.has_value());
    clock->advance(milliseconds(1));
    t.join();
    // Two layers are checked: the optional shows that the dial returned, the result inside it that
    // it failed.
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().is(ErrDeadlineExceeded)) << got->error().message();
    EXPECT_EQ(got->error().message(), "context deadline exceeded");
  }
  // Dials directly to learn which error this machine gives. Unless that is a refused connection,
  // the background connect task must have logged the same text.
  auto direct = dialKernelSCTP("127.0.0.1", "127.0.0.1:9");
  if (!direct && sysErrno(direct.error()) != ECONNREFUSED) {
    EXPECT_NE(logText().find("failed to dial to 127.0.0.1:9: " + direct.error().message()), std::string::npos)
        << logText();
  }
}

TEST_F(DialerTest, KernelSCTPAssociation) {
  int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
  if (probe < 0) {
    // The dial must still fail cleanly, with the system's own error.
    auto c = dialKernelSCTP("127.0.0.1", "127.0.0.1:9");
    ASSERT_FALSE(c);
    EXPECT_EQ(sysErrno(c.error()), errno) << c.error().message();
    GTEST_SKIP() << "the kernel lacks SCTP here (" << c.error().message() << ")";
  }
  // Where the kernel has SCTP: an association to a local listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(probe, 4), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  auto c = dialKernelSCTP("127.0.0.1", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(c) << c.error().message();
  // The dial above finished before this accept because the listen backlog holds the association,
  // so one thread can play both sides.
  int srv = ::accept(probe, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  ASSERT_TRUE(writeString(**c, "over SCTP"));
  char buf[32];
  // "over SCTP" is nine bytes, so the whole message must arrive in a single read.
  EXPECT_EQ(::read(srv, buf, sizeof buf), 9);
  ::close(srv);
  ::close(probe);
}

// A listener that misbehaves in one way towards every connection.
class BadRelay {
 public:
  enum class Kind { Garbage, Silence, OversizedRecord, CloseAtOnce };
  explicit BadRelay(Kind k) : kind_(k) {
    ln_ = std::move(*TCPListener::listen("127.0.0.1:0"));
    // Started in the constructor body, when all members exist, including the connection list
    // declared after the thread.
    task_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        // Closing the listener makes accept fail, which is the loop's only way out.
        if (!c) return;
        // Holding a reference keeps silent connections open; the dialer must then give up by its
        // own deadline and not because the peer closed.
        conns_.push_back(*c);
        switch (kind_) {
          case Kind::Garbage:
            (void)writeString(**c, std::string(4096, 'G'));
            (*c)->close();
            break;
          case Kind::Silence:
            break;
          case Kind::OversizedRecord: {
            // A TLS handshake record header announcing 0xffff = 65535 bytes, far above the
            // protocol's limit of about 16 KB. Only 1000 bytes follow, so a client that believed
            // the length would wait for the rest.
            std::vector<uint8_t> rec = {0x16, 0x03, 0x03, 0xff, 0xff};
            rec.resize(rec.size() + 1000, 0xab);
            (void)(*c)->write(rec);
            break;
          }
          case Kind::CloseAtOnce:
            (*c)->close();
            break;
        }
      }
    });
  }
  // The order matters: closing the listener ends the accept loop, the join waits for the thread,
  // and only then is the connection list read without a lock.
  ~BadRelay() {
    ln_->close();
    task_.join();
    for (auto& c : conns_) c->close();
  }
  std::string address() const { return ln_->addr().str(); }

 private:
  Kind kind_;
  std::unique_ptr<TCPListener> ln_;
  std::thread task_;
  std::vector<std::shared_ptr<SocketConn>> conns_;
};

TEST_F(DialerTest, BadRelaysCostOneDial) {
  struct Case {
    const char* name;
    BadRelay::Kind kind;
  } cases[] = {
      {"garbage instead of TLS", BadRelay::Kind::Garbage},
      {"silence", BadRelay::Kind::Silence},
      {"oversized TLS record", BadRelay::Kind::OversizedRecord},
      {"closes at once", BadRelay::Kind::CloseAtOnce},
  };
  debugConnectionFlag = true;
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new listener for each case. The captured log grows across the cases, so the search below
    // includes this listener's address.
    BadRelay bad(cs.kind);
    auto d = newOutboundTCPDialer("127.0.0.1", bad.address(), kUUID);
    auto start = std::chrono::steady_clock::now();
    auto c = d->DialContext(within(milliseconds(500)));
    ASSERT_FALSE(c);
    // Three seconds is a loose bound for slow machines; the 500 ms context is what ends the silent
    // case.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    // A failed handshake is a failed dial, in the log too.
    EXPECT_NE(logText().find("failed to dial to " + bad.address() + ": "), std::string::npos) << logText();
  }
}

TEST_F(DialerTest, WebsocketOuterConnectionHasOneSecond) {
  // The outer TLS handshake never completes; the dial gives up after one
  // second even though its context allows half a minute.
  BadRelay silent(BadRelay::Kind::Silence);
  auto d = newOutboundWsDialer("127.0.0.1", "wss://" + silent.address() + "/ws", kUUID);
  EXPECT_EQ(d->Label(), "websocket to wss://" + silent.address() + "/ws");
  auto clock = std::make_shared<ManualClock>();
  auto ctx = Context::withTimeout(backgroundOn(clock), seconds(30));
  // Polled while the dial still runs; the result itself is read only after the join.
  std::atomic<bool> done{false};
  std::optional<Result<ConnPtr>> got;
  std::thread t([&] {
    got = d->DialContext(ctx);
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(100));  // connected, in the handshake
  // 999 ms must leave the dial waiting and the 1000th must end it, which pins the limit to exactly
  // one second.
  clock->advance(milliseconds(999));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done.load());
  clock->advance(milliseconds(1));
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().is(ErrDeadlineExceeded) || got->error().is(qv::ErrTimeout)) << got->error().message();
  // Only 1 of the context's 30 seconds has passed, so the failure came from the dialer's own limit
  // and not from the caller's.
  EXPECT_FALSE(ctx->done());
}

TEST_F(DialerTest, FCConnOverTheStandinRelayRedialsAfterDrops) {
  auto d = newOutboundTCPDialer("127.0.0.1", relay->address(), kUUID);
  FCConnOptions o;
  // A constant 0 replaces the random source, so the run is repeatable; it lies within any
  // non-empty range.
  o.randIntn = [](uint64_t) { return uint64_t{0}; };
  o.extremeDebugging = false;
  auto fc = FCConn::NewFrameConcatConn({d}, o);
  ASSERT_TRUE(fc);
  uint8_t buf[8192];
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::string m = "round " + std::to_string(round) + " message " + std::to_string(i);
      ASSERT_TRUE(fc->write(bytesOf(m)));
      auto n = fc->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(textOf({buf, *n}), m);
    }
    relay->dropAll();
    // The first connection accounts for one handshake, so round 0 waits for at least 2 and round 1
    // for at least 3. A live flow is also required before the next round writes.
    ASSERT_TRUE(eventually([&] { return relay->stats().handshakes >= uint64_t(round) + 2 && !fc->flows().empty(); }));
  }
  // A TLS backend connection hides its socket: the send queue is unknown.
  EXPECT_TRUE(eventually([&] { return relay->stats().handshakes >= 3; }));
}

// ---------------------------------------------------------------------------
// Real peers.

TEST_F(DialerTest, OpensslServerAcceptsTheTCPDialersHandshake) {
  if (!nt::haveProgram("openssl")) GTEST_SKIP() << "openssl command not installed";
  auto ca = standin::makeCA("s_server test CA");
  ASSERT_TRUE(ca);
  auto cert = standin::makeServerCert(*ca, {"*.relay.lab.quorvane.test"}, {});
  ASSERT_TRUE(cert);
  nt::writeFile(dir.file("srv.pem"), cert->certPEM);
  nt::writeFile(dir.file("srv.key"), cert->keyPEM);
  // Replaces the fixture's pool: this server's certificate comes from another CA, which the
  // relay's pool would not verify.
  setDialTLSCertPool(*net::CertPool::fromPEM(ca->certPEM));
  uint16_t port = nt::freePort();
  // A different server name than ours would be refused (-servername_fatal).
  nt::ChildProcess srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_3", "-Verify",
                        "1", "-alpn", "quorvane", "-cert", dir.file("srv.pem"), "-key", dir.file("srv.key"),
                        "-servername", kExpectedServerName, "-servername_fatal", "-cert2", dir.file("srv.pem"),
                        "-key2", dir.file("srv.key"), "-rev", "-naccept", "1", "-trace"},
                       dir.file("s_server.out"));
  ASSERT_TRUE(srv.waitForOutput("ACCEPT", 5000)) << srv.output();
  auto d = newOutboundTCPDialer("127.0.0.1", "127.0.0.1:" + std::to_string(port), kUUID);
  auto c = d->DialContext(within(seconds(5)));
  ASSERT_TRUE(c) << c.error().message() << "\n" << srv.output();
  // With -rev the server sends each line back reversed and leaves the newline at the end, so
  // "hello" returns as "olleh" and shows data flowing both ways.
  ASSERT_TRUE(writeString(**c, "hello\n"));
  char buf[6];
  ASSERT_FALSE(readFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), 6)));
  EXPECT_EQ(std::string(buf, 6), "olleh\n");
  (*c)->close();
  // The server stops after one connection (-naccept 1), so waiting for its exit lets the trace be
  // complete before it is searched.
  srv.waitExit(3000);
  std::string out = srv.output();
  EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("O = quorvane relay"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature type: ed25519"), std::string::npos) << out;
  EXPECT_NE(out.find("Hostname in TLS extension: \"" + kExpectedServerName + "\""), std::string::npos) << out;
  // One protocol offered: a list of 2 + 1 + 8 bytes holding "quorvane".
  auto alpn = out.find("extension_type=application_layer_protocol_negotiation(16), length=11");
  ASSERT_NE(alpn, std::string::npos) << out;
  // The trace prints the protocol name on the line after the extension header, indented, so that
  // line is cut out and its leading spaces skipped.
  size_t lineStart = out.find('\n', alpn) + 1;
  std::string next = out.substr(lineStart, out.find('\n', lineStart) - lineStart);
  EXPECT_EQ(next.substr(next.find_first_not_of(' ')), "quorvane") << out;
}

TEST_F(DialerTest, MicrosocksCarriesTheTCPDialerFromA255Address) {
  if (!nt::haveProgram("microsocks")) GTEST_SKIP() << "microsocks not installed";
  uint16_t port = nt::freePort();
  // The proxy demands a user name and password. The test passes the dialer only an address, so the
  // dialer must supply matching credentials itself.
  nt::ChildProcess proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "Vunk", "-P", "vunk"},
                         dir.file("microsocks.out"));
  ASSERT_TRUE(nt::waitForPort(port, 5000));
  serviceSettings().socks5Address = "127.0.0.1:" + std::to_string(port);
  auto d = newOutboundTCPDialer("255.255.255.255", relay->address(), kUUID);
  auto c = d->DialContext(within(seconds(5)));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(writeFrame(**c, "through the proxy"));
  EXPECT_EQ(readFrame(**c), "through the proxy");
  EXPECT_EQ(relay->serverNames().at(0), kExpectedServerName);
  (*c)->close();
}

TEST_F(DialerTest, PythonWebsocketsCarriesTheInnerTLS) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      nt::runShell("/usr/bin/python3 -c 'import websockets.legacy.server' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with python3-websockets not installed";
  auto ca = standin::makeCA("websocket test CA");
  auto cert = standin::makeServerCert(*ca, {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  nt::writeFile(dir.file("ws.pem"), cert->certPEM);
  nt::writeFile(dir.file("ws.key"), cert->keyPEM);
  uint16_t port = nt::freePort();
  // The script takes the relay's host and port as separate arguments.
  auto rp = splitHostPort(relay->address());
  nt::ChildProcess ws({"/usr/bin/python3", QV_TUNNEL_TEST_DIR "/ws_relay_proxy.py", dir.file("ws.pem"),
                       dir.file("ws.key"), std::to_string(port), rp->first, rp->second},
                      dir.file("ws.out"));
  ASSERT_TRUE(ws.waitForOutput("LISTENING", 10000)) << ws.output();

  setenv("QUORVANEDEBUGTLS", Version, 1);
  std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/Relay-WS";
  auto d = newOutboundWsDialer("127.0.0.1", url, kUUID);
  // The dialer took its key log setting when it was made, so the variable can go before the dial.
  unsetenv("QUORVANEDEBUGTLS");
  ::testing::internal::CaptureStderr();
  auto c = d->DialContext(within(seconds(10)));
  std::string keys = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error().message() << "\n" << ws.output();
  EXPECT_NE(keys.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos);
  // This is the inner TLS connection to the relay, carried inside the websocket; the outer TLS
  // ends at the Python proxy.
  auto tls = std::dynamic_pointer_cast<net::TLSConn>(*c);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->negotiatedProtocol(), "quorvane");
  for (int i = 0; i < 20; ++i) {
    // Payloads grow from 19 bytes at i = 0 to 18 + 2 + 1900 = 1920 at i = 19, so frames of many
    // sizes cross the proxy.
    std::string m = "websocket message " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'w');
    ASSERT_TRUE(writeFrame(**c, m));
    EXPECT_EQ(readFrame(**c), m);
  }
  (*c)->close();
  ASSERT_TRUE(ws.waitForOutput("OPCODES", 5000)) << ws.output();
  std::string out = ws.output();
  // Origin: the URL with scheme https, in lower case; version 13; every
  // frame a text frame (the server refuses unmasked client frames).
  EXPECT_NE(out.find("REQUEST path=/Relay-WS origin=https://127.0.0.1:" + std::to_string(port) +
                     "/relay-ws version=13"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("OPCODES [1]"), std::string::npos) << out;
  EXPECT_EQ(relay->serverNames().at(0), kExpectedServerName);
}

}  // namespace
}  // namespace qv::tunnel
