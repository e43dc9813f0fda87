// "/proxy-tcp" of the real lab agent program, driven by the stand-in as the
// service drives it: over a websocket on a new tunnel stream, to TCP
// servers in the test's own network namespace.
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>

#include <atomic>
#include <regex>
#include <thread>

#include "core/tcp.hpp"
#include "standin/proxy_tcp_client.hpp"
#include "support/lab_fixture.hpp"
#include "support/wait.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;

const char* kIdentity = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b:lab-token-1";

// A TCP server in the test's namespace that echoes every connection; counts
// what it accepted.
class EchoServer {
 public:
  EchoServer() {
    auto ln = TCPListener::listen("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().message());
    ln_ = std::shared_ptr<TCPListener>(std::move(*ln));
    task_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        accepted_++;
        conns_.emplace_back([this, c = *c] {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = c->read(buf);
            if (!n || writeAll(*c, std::span<const uint8_t>(buf.data(), *n))) break;
          }
          c->close();
          ended_++;
        });
      }
    });
  }
  ~EchoServer() {
    ln_->close();
    task_.join();
    for (auto& t : conns_) t.join();
  }
  std::string address() const { return ln_->addr().address; }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }

 private:
  std::shared_ptr<TCPListener> ln_;
  std::thread task_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepted_{0}, ended_{0};
};

class ProxyTCPLab : public testsupport::LabFixture {
 protected:
  void startAgent(std::vector<std::string> flags = {}) {
    startLab();
    std::vector<std::string> args = {"-background", "-debug.fasterstart"};
    args.insert(args.end(), flags.begin(), flags.end());
    startAgentWith({.identity = kIdentity, .args = args, .outFile = dir_.file("agent.out"), .errFile = err()});
    ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 30s)) << readFile(err());
  }
  std::string err() const { return dir_.file("agent.err"); }
  void TearDown() override {
    // The lab program is a sanitizer build in the debug tree: a fault of
    // the handler shows in its log even when the answers looked right.
    const std::string log = readFile(err());
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    LabFixture::TearDown();
  }

  std::shared_ptr<net::WsConn> open(const std::string& target) {
    auto ws = standin::openProxyTCP(lab_->tunnel(), target, Context::withTimeout(Context::background(), 20s));
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return nullptr;
    (void)(*ws)->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    return *ws;
  }
  // Whether the websocket ends (the agent closed it) with nothing more.
  static bool ends(net::WsConn& ws) {
    auto m = ws.readMessage(1 << 20);
    return !m && m.error().is(ErrEOF);
  }
};

TEST_F(ProxyTCPLab, ClosedPortAnswersFailWithTheRefusal) {
  startAgent();
  std::string closed;
  {
    auto ln = TCPListener::listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    closed = (*ln)->addr().address;
  }
  auto ws = open(closed);
  ASSERT_TRUE(ws);
  auto m = ws->readMessage(4096);
  ASSERT_TRUE(m) << m.error().message();
  // The text is the one our own dial gives for the same port.
  auto refused = dialTCP(closed, Context::withTimeout(Context::background(), 10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(sysErrno(refused.error()), ECONNREFUSED) << refused.error().message();
  EXPECT_EQ(*m, "FAIL:" + refused.error().message() + "\n");
  EXPECT_TRUE(ends(*ws));
}

TEST_F(ProxyTCPLab, EchoCarriesManyFramesBothWays) {
  startAgent();
  EchoServer echo;
  auto ws = open(echo.address());
  ASSERT_TRUE(ws);
  auto verdict = ws->readMessage(4096);
  ASSERT_TRUE(verdict) << verdict.error().message();
  ASSERT_EQ(*verdict, "OK\n");

  const size_t size = 4 << 20;
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (auto& ch : data) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 23);
  }
  std::thread writer([&] {
    for (size_t at = 0; at < size; at += 100000) {
      size_t n = std::min<size_t>(100000, size - at);
      if (!ws->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + at, n))) return;
    }
  });
  std::string back;
  size_t messages = 0;
  while (back.size() < size) {
    auto m = ws->readMessage(1 << 20);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      break;
    }
    back += *m;
    messages++;
  }
  writer.join();
  EXPECT_TRUE(back == data) << "echo differs";
  EXPECT_GT(messages, 64u);  // one per TCP read: many
  EXPECT_EQ(echo.accepted(), 1);

  // The service closing ends the target's connection too.
  (void)ws->close();
  EXPECT_TRUE(eventually([&] { return echo.ended() == 1; }, 20s));

  // The lab's command line does the same in one line.
  EXPECT_EQ(lab_->command("proxy-tcp " + echo.address() + " hello through the agent", ""),
            "OK\nhello through the agent\n");
}

TEST_F(ProxyTCPLab, DisallowFlagDialsNothing) {
  startAgent({"-disallow.tcp.proxy"});
  // A listener nobody accepts on: a dial would leave a connection waiting.
  auto ln = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto ws = open((*ln)->addr().address);
  ASSERT_TRUE(ws);
  auto m = ws->readMessage(4096);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "FAIL:DISABLED\n");
  EXPECT_TRUE(ends(*ws));
  pollfd p{(*ln)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "something connected to the target";
}

TEST_F(ProxyTCPLab, UpgradeWithoutOriginIsForbidden) {
  startAgent();
  EchoServer echo;
  for (const char* origin : {"", "not a url"}) {
    net::Headers h;
    h.set("Upgrade", "websocket");
    h.set("Connection", "Upgrade");
    h.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    h.set("Sec-WebSocket-Version", "13");
    if (*origin) h.set("Origin", origin);
    auto r = lab_->tunnel().request("GET", "/proxy-tcp?target=" + net::queryEscape(echo.address()), "", 20s, h);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 403) << origin;
  }
  EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(ProxyTCPLab, VerboseFlagLogsStartAndEndWithOneID) {
  startAgent({"-verbose.tcp.proxy"});
  EchoServer echo;
  const std::string target = echo.address();
  EXPECT_EQ(lab_->command("proxy-tcp " + target + " hi", ""), "OK\nhi\n");
  const std::regex end("end of tcp proxy to " + target + ", ID:([0-9a-f]{16})\n");
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        std::string log = readFile(err());
        std::smatch m;
        if (!std::regex_search(log, m, end)) return false;
        id = m[1];
        return true;
      },
      20s))
      << readFile(err());
  const std::string log = readFile(err());
  EXPECT_NE(log.find("starting tcp proxy to " + target + ", on request of " + standin::kProxyTCPUserAgent +
                     ". ID:" + id + "\n"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("starting tcp proxy"), log.find("end of tcp proxy"));
}

}  // namespace
}  // namespace qv::diag
