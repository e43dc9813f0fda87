/*
 * Tests TLS connections over in-memory pipes, over loopback TCP and against the openssl s_server
 * command. Most pipe tests start from clientConfig and serverConfig, change a setting and compare
 * what both ends report. handshakePair runs the server on a second thread, because a handshake
 * needs both ends to answer each other. Other tests cover what happens after the handshake: clean
 * and broken ends of stream, concurrent traffic, large writes and closing during a read. The
 * s_server fixture checks the client against another implementation, partly by searching that
 * program's output.
 */
#include "net/tls.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <regex>
#include <thread>

#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "test_util.hpp"

namespace qv::net {
namespace {

using testing::testPKI;

// The span borrows the characters, so the string behind it must live until the call that uses it
// returns.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A short read marks the test as failed but does not stop it. The result still has n bytes, with
// zeros where nothing arrived, so a following comparison fails too.
std::string readN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto e = readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(e) << e.message();
  return out;
}

TLSConfig serverConfig() {
  TLSConfig c;
  c.certificate = TLSCertificate{testPKI().serverCertPEM, testPKI().serverKeyPEM};
  return c;
}

// Trusts the test CA alone and expects "localhost", one of the names in the server certificate.
// Tests that want a failure change one of these two.
TLSConfig clientConfig() {
  TLSConfig c;
  c.rootCAs = *CertPool::fromPEM(testPKI().caPEM);
  c.serverName = "localhost";
  return c;
}

TLSCertificate clientCert() { return {testPKI().clientCertPEM, testPKI().clientKeyPEM}; }

struct Handshakes {
  // Both results start as failures, so a side that did not run reads as failed. With a bad server
  // configuration the client keeps this ErrClosed.
  Result<TLSConnPtr> client = fail(ErrClosed);
  Result<TLSConnPtr> server = fail(ErrClosed);
};

// Runs both ends of a handshake over an in-memory pipe.
Handshakes handshakePair(const TLSConfig& ccfg, const TLSConfig& scfg, Duration limit = 5s) {
  auto [a, b] = makePipe();
  Handshakes h;
  // The server context is built before the thread starts, so a configuration error returns at once
  // instead of leaving the client waiting for its time limit.
  auto sctx = TLSContext::make(scfg, TLSRole::Server);
  if (!sctx) {
    h.server = fail(sctx.error());
    return h;
  }
  // Capturing locals by reference works because srv.get() waits for this task before the function
  // returns.
  auto srv = std::async(std::launch::async, [&, b = b] {
    return tlsServer(b, *sctx, Context::withTimeout(Context::background(), limit));
  });
  h.client = tlsClient(a, ccfg, Context::withTimeout(Context::background(), limit));
  // Closing the failed side's end shows the other side the end of the stream, so it need not wait
  // for its own deadline.
  if (!h.client) a->close();
  h.server = srv.get();
  // In TLS 1.3 the client may already count as connected here, and this close keeps its later read
  // from blocking.
  if (!h.server) b->close();
  return h;
}

TEST(TLS, PipeHandshakeNegotiatesAlpnVersionNameAndClientCert) {
  for (TLSVersion v : {TLSVersion::TLS12, TLSVersion::TLS13}) {
    SCOPED_TRACE(static_cast<int>(v));
    auto ccfg = clientConfig();
    ccfg.alpn = {"http/1.1", "quorvane"};
    ccfg.serverName = "relay.test";
    // Equal bounds pin the version, so the loop covers both protocols and not just the newer one
    // twice.
    ccfg.minVersion = ccfg.maxVersion = v;
    ccfg.certificate = clientCert();
    auto scfg = serverConfig();
    scfg.alpn = {"quorvane", "http/1.1"};  // the server's preference wins
    // RequireAny takes a certificate without checking who signed it, which the self-signed client
    // certificate needs. The case table below shows RequireAndVerify refusing the same one.
    scfg.clientAuth = ClientAuth::RequireAny;
    auto h = handshakePair(ccfg, scfg);
    ASSERT_TRUE(h.client) << h.client.error().message();
    ASSERT_TRUE(h.server) << h.server.error().message();
    EXPECT_EQ((*h.client)->negotiatedProtocol(), "quorvane");
    EXPECT_EQ((*h.server)->negotiatedProtocol(), "quorvane");
    EXPECT_EQ((*h.client)->version(), v);
    EXPECT_EQ((*h.server)->requestedServerName(), "relay.test");
    EXPECT_EQ(certCommonName((*h.server)->peerCertificate()), "quorvane client");
    // The client asked for relay.test, which is among the certificate's alternative names; its
    // common name remains localhost.
    EXPECT_EQ(certCommonName((*h.client)->peerCertificate()), "localhost");
    EXPECT_EQ((*h.client)->peerCertificates().size(), 1u);
    EXPECT_NE(derToPEM((*h.client)->peerCertificate()).find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(std::dynamic_pointer_cast<WrappingConn>(*h.client)->underlying(), nullptr);

    ASSERT_TRUE((*h.client)->write(bytesOf("ping")));
    EXPECT_EQ(readN(**h.server, 4), "ping");
    ASSERT_TRUE((*h.server)->write(bytesOf("pong!")));
    EXPECT_EQ(readN(**h.client, 5), "pong!");
    (*h.client)->close();
    (*h.server)->close();
  }
}

TEST(TLS, HandshakeOutcomes) {
  struct Case {
    const char* name;
    // Changes fresh copies of the two base configurations, so one case does not affect the next.
    std::function<void(TLSConfig& c, TLSConfig& s)> tweak;
    bool clientOK, serverOK;
    const ErrorKind* clientErr;  // checked when the client fails
  };
  auto other = *CertPool::fromPEM(testPKI().otherCAPEM);
  auto ca = *CertPool::fromPEM(testPKI().caPEM);
  std::vector<Case> cases = {
      {"ip address in the certificate", [](TLSConfig& c, TLSConfig&) { c.serverName = "127.0.0.1"; }, true, true,
       nullptr},
      {"unknown authority", [&](TLSConfig& c, TLSConfig&) { c.rootCAs = other; }, false, false, &ErrTLSVerify},
      {"wrong host name", [](TLSConfig& c, TLSConfig&) { c.serverName = "other.test"; }, false, false,
       &ErrTLSVerify},
      {"wrong ip address", [](TLSConfig& c, TLSConfig&) { c.serverName = "127.0.0.2"; }, false, false,
       &ErrTLSVerify},
      {"skip verification",
       [&](TLSConfig& c, TLSConfig&) {
         // The foreign CA and the empty name would each make the client fail, as the cases around
         // this one show. Both are set here to prove that insecureSkipVerify lifts both checks.
         c.rootCAs = other;
         c.serverName = "";
         c.insecureSkipVerify = true;
       },
       true, true, nullptr},
      {"no server name", [](TLSConfig& c, TLSConfig&) { c.serverName = ""; }, false, false, &ErrTLSConfig},
      {"versions do not meet",
       [](TLSConfig& c, TLSConfig& s) {
         // The ranges do not overlap: the client starts at 1.3 and the server stops at 1.2.
         c.minVersion = TLSVersion::TLS13;
         s.maxVersion = TLSVersion::TLS12;
       },
       false, false, &ErrTLS},
      {"no common protocol",
       [](TLSConfig& c, TLSConfig& s) {
         // A handshake fails when both sides have a list with nothing in common. The next case
         // leaves the client's list empty, and then the server's list does not matter.
         c.alpn = {"h2"};
         s.alpn = {"quorvane"};
       },
       false, false, &ErrTLS},
      {"client offers no protocol to a server with a list",
       [](TLSConfig&, TLSConfig& s) { s.alpn = {"quorvane"}; }, true, true, nullptr},
      {"required client certificate missing (1.2)",
       [](TLSConfig& c, TLSConfig& s) {
         // Capped at 1.2 because there the server checks the client certificate before the client
         // finishes, so both ends see the failure.
         c.maxVersion = TLSVersion::TLS12;
         s.clientAuth = ClientAuth::RequireAny;
       },
       false, false, &ErrTLS},
      // In TLS 1.3 the client finishes first and learns of the refusal later.
      {"required client certificate missing (1.3)",
       [](TLSConfig&, TLSConfig& s) { s.clientAuth = ClientAuth::RequireAny; }, true, false, nullptr},
      {"self-signed client certificate not accepted by a verifying server",
       [&](TLSConfig& c, TLSConfig& s) {
         // The cap again makes the refusal visible on both sides. The CA given to the server
         // signed the server certificate, not this client certificate, so the chain cannot be
         // verified.
         c.maxVersion = TLSVersion::TLS12;
         c.certificate = clientCert();
         s.clientAuth = ClientAuth::RequireAndVerify;
         s.clientCAs = ca;
       },
       false, false, &ErrTLS},
      {"requested client certificate may be absent",
       [](TLSConfig&, TLSConfig& s) { s.clientAuth = ClientAuth::Request; }, true, true, nullptr},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = clientConfig();
    auto s = serverConfig();
    tc.tweak(c, s);
    auto h = handshakePair(c, s);
    EXPECT_EQ(h.client.has_value(), tc.clientOK) << (h.client ? "" : h.client.error().message());
    EXPECT_EQ(h.server.has_value(), tc.serverOK) << (h.server ? "" : h.server.error().message());
    if (!h.client && tc.clientErr) {
      EXPECT_TRUE(h.client.error().is(*tc.clientErr)) << h.client.error().message();
      // The particular kinds also count as ErrTLS, so callers can test for either.
      EXPECT_TRUE(h.client.error().is(ErrTLS)) << h.client.error().message();
    }
    // Reached by the 1.3 case with the missing client certificate, the one row where the client
    // succeeds and the server does not.
    if (h.client && !tc.serverOK) {
      // The refusal reaches the client at its first read.
      uint8_t b[1];
      auto r = (*h.client)->read(b);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrTLS)) << r.error().message();
    }
  }
}

TEST(TLS, VerifyErrorTextNamesTheReason) {
  auto c = clientConfig();
  // The certificate covers localhost, relay.test and 127.0.0.1. The chain itself is good, so the
  // name is the single reason left to report.
  c.serverName = "other.test";
  auto h = handshakePair(c, serverConfig());
  ASSERT_FALSE(h.client);
  EXPECT_EQ(h.client.error().message(), "tls: failed to verify certificate: hostname mismatch");
}

TEST(TLS, HandshakeHonoursContextDeadline) {
  auto [a, b] = makePipe();  // nobody answers on b
  auto t0 = std::chrono::steady_clock::now();
  auto r = tlsClient(a, clientConfig(), Context::withTimeout(Context::background(), 150ms));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  // One error matches both kinds: the precise ErrDeadlineExceeded and the general ErrTimeout.
  EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
  EXPECT_LT(took, 3s);

  // This context has no deadline and d stays silent, so the cancel after 50 ms is what ends the
  // handshake. The kind must then be ErrCanceled and not a timeout.
  auto ctx = Context::withCancel(Context::background());
  auto [c, d] = makePipe();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto r2 = tlsClient(c, clientConfig(), ctx);
  // Joined before the assertions, since a fatal one would leave the test with the thread still
  // joinable.
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(ErrCanceled)) << r2.error().message();
}

TEST(TLS, LazyHandshakeAtFirstWriteAndEndOfStream) {
  auto [a, b] = makePipe();
  auto cctx = *TLSContext::make(clientConfig(), TLSRole::Client);
  // Creating the connection does not run the handshake, as the next check shows; the first write
  // does.
  auto client = *TLSConn::client(a, cctx);
  EXPECT_FALSE(client->handshakeComplete());
  // The server has to run on its own task, because the first write blocks in the handshake until
  // the server answers.
  auto srv = std::async(std::launch::async, [b = b] {
    auto s = *tlsServer(b, *TLSContext::make(serverConfig(), TLSRole::Server), nullptr);
    std::string got = readN(*s, 5);
    s->close();  // sends close_notify
    return got;
  });
  ASSERT_TRUE(client->write(bytesOf("hello")));
  EXPECT_TRUE(client->handshakeComplete());
  EXPECT_EQ(srv.get(), "hello");
  uint8_t buf[8];
  auto r = client->read(buf);
  ASSERT_FALSE(r);
  // The peer said goodbye with close_notify, so this is a clean ErrEOF.
  // TruncatedRecordIsUnexpectedEOF shows the other ending.
  EXPECT_TRUE(r.error().is(ErrEOF)) << r.error().message();
}

TEST(TLS, TruncatedRecordIsUnexpectedEOF) {
  auto [a, b] = makePipe();
  auto srv = std::async(std::launch::async, [b = b] {
    return tlsServer(b, *TLSContext::make(serverConfig(), TLSRole::Server), nullptr);
  });
  auto client = tlsClient(a, clientConfig(), nullptr);
  ASSERT_TRUE(client);
  // Both ends finish the handshake first, so the error below belongs to reading data and not to
  // connecting.
  auto server = srv.get();
  ASSERT_TRUE(server);
  // Half an application-data record, then the stream ends.
  const uint8_t partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7};
  // The header announces 0x0040, that is 64 bytes, and 7 follow. The bytes go straight into the
  // pipe below the server's TLS layer, and closing that pipe sends no close_notify.
  ASSERT_TRUE(b->write(partial));
  b->close();
  uint8_t buf[8];
  auto r = (*client)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnexpectedEOF)) << r.error().message();
}

TEST(TLS, GarbageInsteadOfTLSFailsTheHandshake) {
  auto [a, b] = makePipe();
  std::thread peer([b = b] {
    // Takes the client's first message before answering in plain HTTP, as a web server without TLS
    // on that port would.
    uint8_t buf[4096];
    (void)b->read(buf);
    (void)writeString(*b, "HTTP/1.1 400 Bad Request\r\n\r\n");
    b->close();
  });
  auto r = tlsClient(a, clientConfig(), Context::withTimeout(Context::background(), 5s));
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTLS)) << r.error().message();
}

TEST(TLS, KeyLogSinkReceivesNSSLines) {
  // A label, the 32 byte client random as 64 hex digits, then the secret in hex.
  const std::regex line("^[A-Z_0-9]+ [0-9a-f]{64} [0-9a-f]+$");
  struct Case {
    TLSVersion v;
    const char* mustHave;
  };
  for (auto tc : {Case{TLSVersion::TLS13, "CLIENT_HANDSHAKE_TRAFFIC_SECRET "},
                  Case{TLSVersion::TLS12, "CLIENT_RANDOM "}}) {
    std::mutex mu;
    std::vector<std::string> lines;
    auto c = clientConfig();
    // Setting the maximum is enough, because the two sides settle on the highest version they
    // share.
    c.maxVersion = tc.v;
    c.keyLog = [&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    auto h = handshakePair(c, serverConfig());
    ASSERT_TRUE(h.client);
    ASSERT_FALSE(lines.empty());
    bool found = false;
    for (auto& l : lines) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      // A handshake can log several secrets, so one match among the lines will do. The space at
      // the end of mustHave keeps a longer label with the same beginning from counting.
      found |= l.starts_with(tc.mustHave);
    }
    EXPECT_TRUE(found) << tc.mustHave;
  }
}

TEST(TLS, SystemRootsFollowSSLCertFile) {
  // Rebuilding the context reads the variable again.
  setenv("SSL_CERT_FILE", testPKI().caFile.c_str(), 1);
  // Without this the default certificate directory would still be searched and could supply roots
  // of its own.
  setenv("SSL_CERT_DIR", testPKI().dir.c_str(), 1);  // holds no hashed links
  auto c = clientConfig();
  // With no pool set, the client falls back to the system roots, which the two variables now
  // control.
  c.rootCAs = nullptr;
  auto ok = handshakePair(c, serverConfig());
  EXPECT_TRUE(ok.client) << ok.client.error().message();

  std::string other = testPKI().dir + "/other.pem";
  // The other CA did not sign the server certificate, so the same configuration that just worked
  // has to fail verification.
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  auto bad = handshakePair(c, serverConfig());
  ASSERT_FALSE(bad.client);
  EXPECT_TRUE(bad.client.error().is(ErrTLSVerify)) << bad.client.error().message();
  auto pool = CertPool::system();
  ASSERT_TRUE(pool);
  EXPECT_GE((*pool)->size(), 1u);
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // paths.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(TLS, BadSettingsAreConfigErrors) {
  EXPECT_TRUE(CertPool::fromPEM("not a certificate").error().is(ErrTLSConfig));
  auto s = serverConfig();
  // The client key is Ed25519 and the server certificate holds a P-256 key, so the two cannot
  // belong together. The mismatch is found when the context is built, before a connection exists.
  s.certificate->keyPEM = testPKI().clientKeyPEM;  // key of another certificate
  auto r = TLSContext::make(s, TLSRole::Server);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTLSConfig));
  TLSConfig noCert;
  EXPECT_FALSE(TLSContext::make(noCert, TLSRole::Server));
}

// One reader task and one writer task share each end; a few megabytes cross
// in both directions at once over TCP.
TEST(TLS, ConcurrentReadAndWriteOverTCP) {
  auto l = *TCPListener::listen("127.0.0.1:0");
  const size_t total = 4 << 20;
  std::string payload(total, '\0');
  // The value depends on the position, so data out of place shows up: position 1 gives 131 >> 3 =
  // 16, position 2 gives 262 >> 3 = 32.
  for (size_t i = 0; i < total; i++) payload[i] = static_cast<char>((i * 131) >> 3);

  auto srv = std::async(std::launch::async, [&] {
    auto raw = *l->accept();
    auto s = *tlsServer(raw, *TLSContext::make(serverConfig(), TLSRole::Server), nullptr);
    // Echo: the reader hands chunks to this task's writer.
    std::vector<uint8_t> buf(7000);
    size_t got = 0;
    while (got < total) {
      auto r = s->read(buf);
      // Problems travel back as text for the main thread to compare; an empty string means that
      // the full amount was echoed.
      if (!r) return r.error().message();
      if (!s->write(std::span<const uint8_t>(buf.data(), *r))) return std::string("write failed");
      got += *r;
    }
    return std::string();
  });
  auto raw = *dialTCP(l->addr().address, Context::background());
  auto c = *tlsClient(raw, clientConfig(), nullptr);
  // Writing needs its own thread. If this thread sent all 4 MiB before reading, the echo would
  // fill the socket buffers, the server would stop reading and both sides would stall.
  std::thread writer([&] {
    // substr shortens the last piece: 419 pieces of 10000 leave 4304 bytes.
    for (size_t off = 0; off < total; off += 10000)
      ASSERT_TRUE(c->write(bytesOf(std::string_view(payload).substr(off, 10000))));
  });
  std::string echoed = readN(*c, total);
  writer.join();
  EXPECT_EQ(srv.get(), "");
  // A plain comparison keeps a failure from printing megabytes of payload, as EXPECT_EQ would try
  // to.
  EXPECT_TRUE(echoed == payload);
  c->close();
}

// A write far larger than one record, and not a multiple of the pieces TLS
// encrypts at a time, arrives whole and in order, and is reported whole.
TEST(TLS, OneLargeWriteArrivesWhole) {
  auto l = *TCPListener::listen("127.0.0.1:0");
  // This is 798777 bytes: 48 full TLS records of 16384 and a last one of 12345.
  const size_t total = (3 << 18) + 12345;
  std::string payload(total, '\0');
  for (size_t i = 0; i < total; i++) payload[i] = static_cast<char>((i * 7919) >> 5);

  // The server must be reading while the client writes, since the payload may not fit in the
  // socket buffers.
  auto srv = std::async(std::launch::async, [&] {
    auto raw = *l->accept();
    auto s = *tlsServer(raw, *TLSContext::make(serverConfig(), TLSRole::Server), nullptr);
    return readN(*s, total);
  });
  auto raw = *dialTCP(l->addr().address, Context::background());
  auto c = *tlsClient(raw, clientConfig(), nullptr);
  auto n = c->write(bytesOf(payload));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, total);
  EXPECT_TRUE(srv.get() == payload);
  c->close();
}

TEST(TLS, CloseUnblocksAPendingRead) {
  auto [a, b] = makePipe();
  auto srv = std::async(std::launch::async, [b = b] {
    return tlsServer(b, *TLSContext::make(serverConfig(), TLSRole::Server), nullptr);
  });
  auto c = *tlsClient(a, clientConfig(), nullptr);
  auto s = srv.get();
  // The task holds its own copy of the connection pointer, so the object outlives the read in
  // progress.
  auto reader = std::async(std::launch::async, [c] {
    uint8_t buf[16];
    return c->read(buf);
  });
  // Gives the reader time to block inside read(), so that close() meets a pending call.
  std::this_thread::sleep_for(50ms);
  c->close();
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  // Closing one's own end gives ErrClosed, unlike the ErrEOF that follows a close by the peer.
  // Later writes fail as well.
  EXPECT_TRUE(r.error().is(ErrClosed)) << r.error().message();
  EXPECT_FALSE(c->write(bytesOf("x")));
}

// ---------------------------------------------------------------------------
// Against OpenSSL's own test server (s_server in "-rev" mode answers each line
// reversed and reports what it saw of the handshake).

class OpensslServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("openssl")) GTEST_SKIP() << "openssl command not installed";
  }

  // Starts a server that takes one connection and then exits. Readiness is read from its output,
  // because a probe with waitForPort would use up that one connection. The options in extra go
  // after the common ones.
  std::unique_ptr<testing::ChildProcess> start(std::vector<std::string> extra) {
    port_ = testing::freePort();
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",
                                     testPKI().serverCertFile,
                                     "-key",
                                     testPKI().serverKeyFile,
                                     "-rev",
                                     "-naccept",
                                     "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<testing::ChildProcess>(argv, dir_.file("s_server.out"));
    EXPECT_TRUE(p->waitForOutput("ACCEPT", 5000)) << p->output();
    return p;
  }

  // The TCP connection comes first and its error is returned unchanged; the 5 s limit covers the
  // TLS handshake alone.
  Result<TLSConnPtr> dial(const TLSConfig& cfg) {
    auto raw = dialTCP("127.0.0.1:" + std::to_string(port_), Context::background());
    if (!raw) return fail(raw.error());
    return tlsClient(*raw, cfg, Context::withTimeout(Context::background(), 5s));
  }

  testing::TempDir dir_;
  uint16_t port_ = 0;
};

TEST_F(OpensslServer, Tls13WithAlpnClientCertificateAndServerName) {
  // -Verify makes the server ask for the client certificate, and -trace prints the handshake
  // messages that the checks on the output search for.
  auto srv = start({"-tls1_3", "-alpn", "quorvane", "-Verify", "1", "-trace"});
  auto cfg = clientConfig();
  cfg.alpn = {"http/1.1", "quorvane"};
  cfg.serverName = "relay.test";
  cfg.minVersion = cfg.maxVersion = TLSVersion::TLS13;
  cfg.certificate = clientCert();
  auto c = dial(cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->negotiatedProtocol(), "quorvane");
  EXPECT_EQ((*c)->version(), TLSVersion::TLS13);
  // The newline is needed because the server reverses whole lines; "hello\n" comes back as
  // "olleh\n", again 6 bytes.
  ASSERT_TRUE((*c)->write(bytesOf("hello\n")));
  EXPECT_EQ(readN(**c, 6), "olleh\n");
  (*c)->close();
  // The server exits after its one connection, and waiting for that lets it finish writing its
  // output before the file is read.
  srv->waitExit(3000);
  std::string out = srv->output();
  EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("Peer certificate: CN = quorvane client"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature type: ed25519"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocols advertised by the client: http/1.1, quorvane"), std::string::npos) << out;
  // The server name extension, then its bytes dumped with the text beside.
  auto sni = out.find("extension_type=server_name(0)");
  ASSERT_NE(sni, std::string::npos) << out;
  // The inner search finds the end of the line naming the extension and the outer one the end of
  // the line after it, so the name is looked for in those two lines and not elsewhere in the
  // trace.
  auto eol = out.find('\n', out.find('\n', sni) + 1);
  EXPECT_NE(out.substr(sni, eol - sni).find("relay.test"), std::string::npos) << out.substr(sni, eol - sni);
}

TEST_F(OpensslServer, Tls12ServerMeetsTls12Minimum) {
  auto srv = start({"-tls1_2", "-alpn", "http/1.1"});
  auto cfg = clientConfig();
  cfg.alpn = {"http/1.1", "quorvane"};
  cfg.certificate = clientCert();  // not asked for: not sent
  auto c = dial(cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->version(), TLSVersion::TLS12);
  // The server knows http/1.1 alone, so that is chosen although the client offers quorvane too.
  EXPECT_EQ((*c)->negotiatedProtocol(), "http/1.1");
  ASSERT_TRUE((*c)->write(bytesOf("abc\n")));
  EXPECT_EQ(readN(**c, 4), "cba\n");
  (*c)->close();
  srv->waitExit(3000);
  EXPECT_NE(srv->output().find("Protocol version: TLSv1.2"), std::string::npos) << srv->output();
}

TEST_F(OpensslServer, Tls12ServerRefusedByTls13OnlyClient) {
  // The server is held to 1.2 and the client starts at 1.3, the mismatch of the case table now met
  // with a foreign server.
  auto srv = start({"-tls1_2"});
  auto cfg = clientConfig();
  cfg.minVersion = TLSVersion::TLS13;
  auto c = dial(cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrTLS)) << c.error().message();
}

TEST_F(OpensslServer, Tls10ServerRefusedByDefaultMinimum) {
  // The lowered security level lets the server side offer TLS 1.0 at all, so that the refusal can
  // come from the client's default minimum, which clientConfig leaves untouched.
  auto srv = start({"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  auto c = dial(clientConfig());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrTLS)) << c.error().message();
}

}  // namespace
}  // namespace qv::net
