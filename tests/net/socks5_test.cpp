/*
 * Exercises dialSOCKS5 and socks5Connect in two ways: against a real microsocks process, and
 * against scripted proxies on an in-memory pipe whose answers are written byte by byte. The
 * microsocks tests share a fixture that starts the proxy with a user name and password and an echo
 * server as the target, so a round trip proves that the tunnel carries data both ways. The pipe
 * tests pin the exact request bytes, the error text for bad answers and the behaviour at a
 * deadline. Failures are judged by error kind first, with ErrSOCKS as the wider kind that an
 * ErrSOCKSAuth failure also matches.
 */
#include "net/socks5.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "test_util.hpp"

namespace qv::net {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A loopback echo server for the proxied connections.
class EchoServer {
 public:
  // The accept loop runs on t_ until accept() fails, which the destructor brings about by closing
  // the listener. A detached thread serves each connection with its own copy of the handle, so a
  // slow client does not hold up the next accept.
  EchoServer() : l_(*TCPListener::listen("127.0.0.1:0")) {
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        std::thread([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = c->read(buf);
            // Just the *r bytes of this read go back, not the whole buffer. End of stream counts
            // as a failed read and ends the loop.
            if (!r || !c->write(std::span<const uint8_t>(buf, *r))) break;
          }
          c->close();
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Close has to come before join: the loop returns when accept() fails, and without that join
    // would wait forever.
    l_->close();
    t_.join();
  }
  uint16_t port() const { return l_->port(); }

 private:
  std::unique_ptr<TCPListener> l_;
  std::thread t_;
};

class Microsocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for a null proxy_.
    if (!testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks not installed";
    port_ = testing::freePort();
    proxy_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "Vunk", "-P",
                                 "vunk"},
        dir_.file("microsocks.out"));
    // The child needs time to bind the port. A fatal failure here stops the test body, and the
    // proxy's own output explains why it did not start.
    ASSERT_TRUE(testing::waitForPort(port_, 5000)) << proxy_->output();
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> proxy_;
  EchoServer echo_;
};

TEST_F(Microsocks, ConnectsByAddressAndByUnresolvedName) {
  // The second host reaches the proxy as a name (address type 3 in
  // ConnectRequestEncodesTheTarget), so the lookup is left to microsocks.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto c = dialSOCKS5(proxy(), host + ":" + std::to_string(echo_.port()), SOCKS5Auth{"Vunk", "vunk"},
                        Context::withTimeout(Context::background(), 5s));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->write(bytesOf("through the proxy")));
    // The text is 17 bytes long. The exact size matters because the echo server keeps the stream
    // open, and a longer read would wait for bytes that do not come.
    std::string got(17, '\0');
    ASSERT_FALSE(readFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, "through the proxy");
    (*c)->close();
  }
}

TEST_F(Microsocks, WrongPasswordFailsAuthentication) {
  auto c = dialSOCKS5(proxy(), "127.0.0.1:" + std::to_string(echo_.port()), SOCKS5Auth{"Vunk", "wrong"},
                      Context::withTimeout(Context::background(), 5s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrSOCKSAuth)) << c.error().message();
  EXPECT_TRUE(c.error().is(ErrSOCKS));
  // The full text is the operation, the proxy address, an arrow, the target, and then the cause.
  EXPECT_EQ(c.error().message(), "socks connect tcp " + proxy() + "->127.0.0.1:" + std::to_string(echo_.port()) +
                                     ": username/password authentication failed");
}

TEST_F(Microsocks, WithoutCredentialsNoAcceptableMethod) {
  // The proxy was started with -u and -P, and a client without credentials has no password method
  // to offer, so the two cannot agree.
  auto c = dialSOCKS5(proxy(), "127.0.0.1:" + std::to_string(echo_.port()), std::nullopt,
                      Context::withTimeout(Context::background(), 5s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrSOCKS)) << c.error().message();
}

TEST_F(Microsocks, RefusedTargetReported) {
  // Nothing listens on this port. The credentials are right, so the failure comes from the proxy's
  // answer to the CONNECT request and not from authentication.
  uint16_t closedPort = testing::freePort();
  auto c = dialSOCKS5(proxy(), "127.0.0.1:" + std::to_string(closedPort), SOCKS5Auth{"Vunk", "vunk"},
                      Context::withTimeout(Context::background(), 5s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrSOCKS)) << c.error().message();
}

// A scripted proxy on a pipe: checks what the client sends, answers bytes.
struct Scripted {
  std::string target;
  Bytes expectedRequest;  // the CONNECT request after the greeting
};

TEST(SOCKS5, ConnectRequestEncodesTheTarget) {
  // A request is version 5, command 1, a zero, the address type, the address and the port with its
  // high byte first. Port 8080 is 0x1f90 and becomes 0x1f, 0x90. A name carries its length in
  // front, 9 for "localhost"; the two address forms have fixed sizes of 4 and 16 bytes.
  std::vector<Scripted> cases = {
      {"localhost:8080", {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x1f, 0x90}},
      {"192.0.2.7:443", {5, 1, 0, 1, 192, 0, 2, 7, 0x01, 0xbb}},
      {"[2001:db8::1]:179", {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 179}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto [a, b] = makePipe();
    // The proxy side needs its own task because socks5Connect blocks until it gets each answer.
    // The expected size is passed in so that the read of the request knows where to stop.
    auto proxy = std::async(std::launch::async, [b = b, n = tc.expectedRequest.size()] {
      uint8_t greet[4];
      EXPECT_FALSE(readFull(*b, greet));
      // The client offers two methods, 0 (none) and 2 (user name and password). The answer {5, 2}
      // picks the second, which leads to the 11 byte login below.
      EXPECT_EQ(Bytes(greet, greet + 4), (Bytes{5, 2, 0, 2}));
      EXPECT_TRUE(b->write(Bytes{5, 2}));
      uint8_t auth[11];  // 1, 4, "user", 4, "pass"
      EXPECT_FALSE(readFull(*b, auth));
      EXPECT_EQ(Bytes(auth, auth + 11), (Bytes{1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}));
      EXPECT_TRUE(b->write(Bytes{1, 0}));
      Bytes req(n);
      EXPECT_FALSE(readFull(*b, req));
      // The reply is the first 10 bytes; "data" follows in the same write. A client that read past
      // the reply would swallow those four bytes and the final check would fail.
      EXPECT_TRUE(b->write(Bytes{5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34, 'd', 'a', 't', 'a'}));
      return req;
    });
    auto e = socks5Connect(*a, tc.target, SOCKS5Auth{"user", "pass"}, Context::background());
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(proxy.get(), tc.expectedRequest);
    // Bytes after the reply belong to the target's stream.
    uint8_t rest[4];
    EXPECT_FALSE(readFull(*a, rest));
    EXPECT_EQ(Bytes(rest, rest + 4), (Bytes{'d', 'a', 't', 'a'}));
  }
}

TEST(SOCKS5, ProxyAnswersBecomeErrors) {
  struct Case {
    const char* name;
    Bytes answer;  // everything the proxy sends
    std::string text;
  };
  // The first two bytes choose the method and the rest is the CONNECT reply: {5, 0, 5, 5, ...}
  // accepts no authentication and then reports code 5, refused. The unknown reply stops after the
  // address type, so its code has to be judged before the address is read. The truncated one
  // announces an IPv4 address but delivers two of the six address and port bytes.
  std::vector<Case> cases = {
      {"no acceptable method", {5, 0xff}, "socks: no acceptable authentication methods"},
      {"wrong version", {4, 0}, "socks: unexpected protocol version 4"},
      {"connection refused", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "socks: connection refused"},
      {"general failure", {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, "socks: general SOCKS server failure"},
      {"unknown reply", {5, 0, 5, 42, 0, 1}, "socks: unknown error 42"},
      {"truncated reply", {5, 0, 5, 0, 0, 1, 1, 2}, "socks: unexpected EOF"},
      {"bad address type", {5, 0, 5, 0, 0, 9}, "socks: unknown address type 9"},
      {"asks for a password we do not have", {5, 2}, "socks: proxy asked for a user name and password"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = makePipe();
    // The whole answer is written before the client starts, which relies on the pipe holding it
    // until someone reads.
    ASSERT_TRUE(b->write(tc.answer));
    // The proxy takes what the client sends, then ends the stream.
    std::thread drain([b = b] {
      uint8_t buf[512];
      // The deadline ends the loop once the client has gone quiet, and the close after it turns a
      // client still waiting for bytes into one that sees the end of the stream.
      b->setReadDeadline(std::chrono::steady_clock::now() + 200ms);
      while (b->read(buf)) {
      }
      b->close();
    });
    auto e = socks5Connect(*a, "example.net:443", std::nullopt, Context::background());
    // Join before the fatal assertion: returning from the test with a joinable thread would
    // terminate the program.
    drain.join();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.is(ErrSOCKS));
    EXPECT_EQ(e.message(), tc.text);
  }
}

TEST(SOCKS5, SilentProxyEndsAtTheDeadline) {
  auto [a, b] = makePipe();
  auto t0 = std::chrono::steady_clock::now();
  auto e = socks5Connect(*a, "example.net:443", std::nullopt, Context::withTimeout(Context::background(), 100ms));
  // The limit is 100 ms; the bound of 3 s leaves room for a slow machine and still catches a wait
  // that ignores the context.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(ErrDeadlineExceeded)) << e.message();
  EXPECT_TRUE(e.is(ErrTimeout));
}

TEST(SOCKS5, UnreachableProxyIsASOCKSError) {
  auto c = dialSOCKS5("127.0.0.1:" + std::to_string(testing::freePort()), "example.net:443", std::nullopt,
                      Context::withTimeout(Context::background(), 2s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrSOCKS));
  // The dial to the proxy itself fails here, before a SOCKS byte is sent, yet the error carries
  // the same prefix as a failure reported by the proxy.
  EXPECT_TRUE(c.error().message().starts_with("socks connect tcp 127.0.0.1:")) << c.error().message();
}

}  // namespace
}  // namespace qv::net
