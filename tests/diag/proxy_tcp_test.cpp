// The "/proxy-tcp" handler on its own: the upgrade checks, the exchange as
// the service sees it frame by frame over a socket pair (the TCP side an
// in-memory pipe), the request's end in each phase, and a real websocket
// client (python3-websockets) over loopback.
#include "diag/proxy_tcp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "net/http_server.hpp"
#include "net/test_util.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;

// Gives blocking reads a 20 second limit, so a handler that hangs shows up as a failed read and
// not as a stuck test run.
TimePoint soon() { return std::chrono::steady_clock::now() + 20s; }

// Builds a request that passes the upgrade checks when the origin is a URL. An empty origin leaves
// the header out altogether, which is a different case from a header with a bad value. The context
// can be cancelled, and tests use that to end the request while the handler runs.
net::Request upgradeRequest(const std::string& target, const std::string& origin) {
  net::Request req;
  req.url = "/proxy-tcp?target=" + net::queryEscape(target);
  req.headers.set("Upgrade", "websocket");
  req.headers.set("Connection", "Upgrade");
  req.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.headers.set("Sec-WebSocket-Version", "13");
  if (!origin.empty()) req.headers.set("Origin", origin);
  req.context = Context::withCancel(Context::background());
  return req;
}

TEST(ProxyTCP, RefusesNonUpgradesAndOriginsThatAreNotURLs) {
  struct Case {
    const char* name;
    bool upgrade;
    const char* origin;
    int status;
  };
  const Case cases[] = {
      {"plain GET", false, "http://blah/", 400},
      {"no Origin", true, "", 403},
      {"Origin not a URL", true, "blah", 403},
      {"Origin null", true, "null", 403},
      {"Origin a path", true, "/proxy-tcp", 403},
      {"Origin a URL", true, "http://blah/", 101},
      {"Origin with a port", true, "https://service.example:8443", 101},
  };
  // Counts dials made while the request is merely being checked. Dialing belongs to the hijack,
  // which this test never runs, so the count must stay 0 even for the rows answered with 101.
  std::atomic<int> dials{0};
  ProxyTCPOptions o;
  o.dial = [&](const std::string&, const ContextPtr&) -> Result<ConnPtr> {
    dials++;
    return fail(Error(ErrClosed));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = upgradeRequest("127.0.0.1:9", c.origin);
    if (!c.upgrade) {
      // The plain GET keeps a good Origin, so its 400 can come from nothing but the missing
      // upgrade headers.
      req.headers = net::Headers();
      req.headers.set("Origin", c.origin);
    }
    auto resp = handleProxyViaAgentRequest(req, o);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(static_cast<bool>(resp.hijack), c.status == 101);
    if (c.status == 101) {
      // This value is derived from the fixed Sec-WebSocket-Key in upgradeRequest; changing the key
      // there means changing it here.
      EXPECT_EQ(resp.headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
  }
  EXPECT_EQ(dials.load(), 0);
}

// The service's end, frame by frame.
struct Frame {
  net::WsFrameHeader h;
  std::string payload;
};

// Reads a single frame and leaves what follows it in the socket. The header's size is not known in
// advance, so bytes are taken one at a time until decodeFrameHeader reports a nonzero consumed;
// reading more at once could swallow part of the payload or of the next frame. Returns nullopt on
// a malformed header or a failed read. The guard of 64 is well above the longest header of 14
// bytes.
std::optional<Frame> readFrame(Conn& c) {
  Bytes buf;
  for (int guard = 0; guard < 64; ++guard) {
    auto d = net::decodeFrameHeader(buf);
    if (!d) return std::nullopt;
    if (d->consumed > 0) {
      Frame f{d->header, std::string(static_cast<size_t>(d->header.length), '\0')};
      if (readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size())))
        return std::nullopt;
      // The mask offset starts at 0 because the whole payload is unmasked in one call.
      if (f.h.masked)
        net::websocketMask(std::span<uint8_t>(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()),
                           f.h.maskKey, 0);
      return f;
    }
    uint8_t b;
    if (readFull(c, std::span<uint8_t>(&b, 1))) return std::nullopt;
    buf.push_back(b);
  }
  return std::nullopt;
}

// Sends a frame as a websocket client must, with the payload masked. The header goes out with the
// key in clear, and the mask is applied from the payload's start at offset at, after the header
// bytes.
void writeFrame(Conn& c, net::WsOpcode op, std::string_view payload) {
  net::WsFrameHeader h;
  h.opcode = op;
  h.masked = true;
  h.length = payload.size();
  const uint8_t key[4] = {9, 8, 7, 6};
  std::memcpy(h.maskKey, key, 4);
  uint8_t head[net::kWsMaxFrameHeader];
  // encodeFrameHeader fills head and returns the length used, and both happen before the range is
  // copied into f.
  Bytes f(head, head + net::encodeFrameHeader(h, head));
  size_t at = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  net::websocketMask(std::span<uint8_t>(f.data() + at, payload.size()), key, 0);
  // writeAll returns an error, so false means success.
  ASSERT_FALSE(writeAll(c, f));
}

// A text message from the agent as the handler must send it.
void expectMessage(Conn& c, const std::string& want) {
  auto f = readFrame(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.opcode, net::WsOpcode::Text);
  EXPECT_TRUE(f->h.fin);
  // Frames from the server side of a websocket must not be masked.
  EXPECT_FALSE(f->h.masked);
  EXPECT_EQ(f->payload, want);
}

void expectClose1000(Conn& c) {
  auto f = readFrame(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.opcode, net::WsOpcode::Close);
  // The payload is the close code in big-endian order: 0x03e8 is 3 * 256 + 232 = 1000. The
  // explicit length 2 shows that no reason text follows.
  EXPECT_EQ(f->payload, std::string("\x03\xe8", 2));
  uint8_t b;
  auto r = c.read(std::span<uint8_t>(&b, 1));
  EXPECT_FALSE(r) << "bytes after the close frame";
}

// The handler's hijack run on a socket pair, the test holding the service's
// end; the TCP side is an in-memory pipe whose far end is `target`.
struct Harness {
  // The test talks on service while the handler owns the conversation on agentSide, the other end
  // of the same socket pair.
  ConnPtr service, agentSide;
  ConnPtr target;
  // Raised on the handler's thread and read on the test's, hence atomic.
  std::atomic<int> dials{0};
  ProxyTCPOptions opts;
  net::Request req;
  std::thread handler;

  // Prepares both connections but runs nothing, so a test can still change opts or req before
  // start. The dial callback keeps a pointer to this harness, which therefore has to outlive the
  // handler thread.
  explicit Harness(bool dialFails = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    service = std::make_shared<SocketConn>(fds[0], "unix");
    agentSide = std::make_shared<SocketConn>(fds[1], "unix");
    service->setReadDeadline(soon());
    auto [ours, theirs] = makePipe();
    target = theirs;
    target->setReadDeadline(soon());
    opts.dial = [this, dialFails, ours = ours](const std::string& t, const ContextPtr&) -> Result<ConnPtr> {
      dials++;
      EXPECT_EQ(t, "[2001:db8::1]:80");
      if (dialFails) return fail(Error::withText(ErrClosed, "dial tcp [2001:db8::1]:80: connect: connection refused"));
      return ours;
    };
    req = upgradeRequest("[2001:db8::1]:80", "http://blah/");
  }
  // The upgrade check runs on the caller's thread and the hijack on its own, because the hijack
  // blocks for as long as the proxy lives. If the status is not 101, the assertion returns before
  // a thread is made.
  void start() {
    auto resp = handleProxyViaAgentRequest(req, opts);
    ASSERT_EQ(resp.status, 101);
    handler = std::thread([fn = resp.hijack, c = agentSide] { fn(c, ""); });
  }
  ~Harness() {
    // A test that stopped at a failed assertion has not joined yet; destroying a joinable
    // std::thread would terminate the whole test program.
    if (handler.joinable()) handler.join();
  }
};

TEST(ProxyTCP, VerdictThenBytesBothWaysThenClose1000) {
  Harness h;
  h.start();
  expectMessage(*h.service, "OK\n");
  writeFrame(*h.service, net::WsOpcode::Binary, "to the target");
  writeFrame(*h.service, net::WsOpcode::Text, " and more");
  // 13 bytes from the binary frame and 9 from the text frame make 22. The target sees one byte
  // stream, with neither frame borders nor opcodes.
  char got[22];
  ASSERT_FALSE(readFull(*h.target, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got), sizeof got)));
  EXPECT_EQ(std::string(got, sizeof got), "to the target and more");
  ASSERT_TRUE(writeString(*h.target, "from the target"));
  expectMessage(*h.service, "from the target");
  // The target hangs up: the websocket closes with 1000.
  (void)h.target->close();
  expectClose1000(*h.service);
  h.handler.join();
  EXPECT_EQ(h.dials.load(), 1);
}

TEST(ProxyTCP, DisabledAndFailedDialsSayWhyAndClose) {
  {
    Harness h;
    // The flag is set before start and the check comes before the dial, so the callback is never
    // reached and the count stays 0.
    h.opts.disallow = true;
    h.start();
    expectMessage(*h.service, "FAIL:DISABLED\n");
    expectClose1000(*h.service);
    h.handler.join();
    EXPECT_EQ(h.dials.load(), 0);
  }
  {
    Harness h(true);
    h.start();
    expectMessage(*h.service, "FAIL:dial tcp [2001:db8::1]:80: connect: connection refused\n");
    expectClose1000(*h.service);
    h.handler.join();
    EXPECT_EQ(h.dials.load(), 1);
  }
}

TEST(ProxyTCP, TheServiceClosingEndsTheTargetConnection) {
  Harness h;
  h.start();
  expectMessage(*h.service, "OK\n");
  writeFrame(*h.service, net::WsOpcode::Close, std::string("\x03\xe8", 2));
  // The close is answered, and the target's connection ends.
  auto f = readFrame(*h.service);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.opcode, net::WsOpcode::Close);
  uint8_t b[8];
  // The read fails once the handler has closed its end of the pipe.
  EXPECT_FALSE(h.target->read(b));
  h.handler.join();
}

TEST(ProxyTCP, TheRequestsEndStopsADialAndARunningProxy) {
  {
    // A dial that only ends with its context.
    Harness h;
    h.opts.dial = [&h](const std::string&, const ContextPtr& ctx) -> Result<ConnPtr> {
      h.dials++;
      // Holds the dial open until the request's context ends, so the cancel is what lets it
      // return.
      ctx->wait();
      return fail(Error::withText(ErrCanceled, "dial tcp [2001:db8::1]:80: operation was canceled"));
    };
    h.start();
    // Waits up to 500 * 10 ms = 5 seconds for the dial to begin, so that the cancel lands in the
    // middle of it and not before it.
    for (int i = 0; i < 500 && h.dials.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    h.req.context->cancel();
    expectMessage(*h.service, "FAIL:dial tcp [2001:db8::1]:80: operation was canceled\n");
    expectClose1000(*h.service);
    h.handler.join();
  }
  {
    Harness h;
    h.start();
    expectMessage(*h.service, "OK\n");
    h.req.context->cancel();
    // Once OK has been sent, a cancelled request brings no FAIL message; the next frame is already
    // the close.
    expectClose1000(*h.service);
    uint8_t b[8];
    EXPECT_FALSE(h.target->read(b));
    h.handler.join();
  }
}

// python3-websockets against the handler behind an HTTP server on loopback,
// proxying to an echo server there that hangs up after `size` bytes.
TEST(ProxyTCP, PythonWebsocketsClientGetsEchoAndClose1000) {
  namespace nt = net::testing;
  if (access("/usr/bin/python3", X_OK) != 0 || nt::runShell("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with python3-websockets not installed";
  const size_t size = 3 << 20;

  auto echoLn = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(echoLn);
  std::shared_ptr<TCPListener> echo(std::move(*echoLn));
  std::thread echoTask([echo, size] {
    auto c = echo->accept();
    if (!c) return;
    (*c)->setDeadline(soon());
    std::vector<uint8_t> buf(16 * 1024);
    size_t done = 0;
    // Hanging up after size bytes is what makes the handler send the close the client waits for;
    // an echo that stayed open would leave the websocket open too.
    while (done < size) {
      auto n = (*c)->read(buf);
      if (!n || writeAll(**c, std::span<const uint8_t>(buf.data(), *n))) break;
      done += *n;
    }
    (*c)->close();
  });

  auto ln = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::shared_ptr<TCPListener> web(std::move(*ln));
  net::HTTPServer server([](net::Request& req) { return handleProxyViaAgentRequest(req, {}); });
  std::thread serving([&] { (void)server.serve(net::tcpListener(web)); });

  nt::TempDir dir;
  const std::string url = "ws://" + web->addr().address + "/proxy-tcp?target=" + echo->addr().address;
  nt::ChildProcess py({"/usr/bin/python3", QV_DIAG_TEST_DIR "/proxy_tcp_client.py", url, std::to_string(size)},
                      dir.file("py.out"));
  EXPECT_TRUE(py.waitExit(60000));
  EXPECT_NE(py.output().find("RESULT OK"), std::string::npos) << py.output();
  EXPECT_NE(py.output().find("WITHOUT ORIGIN status=403"), std::string::npos) << py.output();

  // Each listener is closed before its thread is joined. If the client never connected, echoTask
  // would still sit in accept, and the join would wait forever.
  echo->close();
  echoTask.join();
  server.close();
  serving.join();
}

}  // namespace
}  // namespace qv::diag
