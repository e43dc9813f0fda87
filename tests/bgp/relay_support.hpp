// Test pieces for the relay and the workers: a stand-in service on the
// far side of a tunnel session (token requests and websocket relays), a raw
// reader of websocket frames and router connections on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"
#include "net/http_server.hpp"
#include "net/websocket.hpp"
#include "support/log_lines.hpp"
#include "support/netns.hpp"

namespace qv::bgp::testing {

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using testsupport::LogLines;

// One websocket frame as it came over the wire.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// The service's end of one relay websocket, read frame by frame.
class RawWsPeer {
 public:
  RawWsPeer(ConnPtr c, std::string buffered) : c_(std::move(c)), buf_(std::move(buffered)) {}

  // The next frame, within 10 s of real time; nullopt at the end or on error.
  std::optional<Frame> next() {
    c_->setReadDeadline(realClock()->now() + std::chrono::seconds(10));
    for (;;) {
      auto d = net::decodeFrameHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
      if (!d) return std::nullopt;
      if (d->consumed == 0) {
        if (!more()) return std::nullopt;
        continue;
      }
      buf_.erase(0, d->consumed);
      const net::WsFrameHeader& h = d->header;
      Frame f;
      f.fin = h.fin;
      f.opcode = static_cast<uint8_t>(h.opcode);
      f.masked = h.masked;
      f.payload.resize(static_cast<size_t>(h.length));
      if (!take(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size())) return std::nullopt;
      if (f.masked)
        net::websocketMask(std::span<uint8_t>(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()), h.maskKey, 0);
      return f;
    }
  }

  // Sends one unmasked frame, as a server does.
  void send(uint8_t opcode, std::string_view payload) {
    net::WsFrameHeader h;
    h.opcode = static_cast<net::WsOpcode>(opcode);
    h.length = payload.size();
    uint8_t head[net::kWsMaxFrameHeader];
    std::string f(reinterpret_cast<const char*>(head), net::encodeFrameHeader(h, head));
    f += payload;
    ASSERT_TRUE(writeString(*c_, f));
  }

  // Whether the stream ends (within 10 s) with nothing more on it.
  bool endsNow() {
    c_->setReadDeadline(realClock()->now() + std::chrono::seconds(10));
    uint8_t b;
    return buf_.empty() && !c_->read(std::span<uint8_t>(&b, 1));
  }

  Conn& conn() { return *c_; }

 private:
  bool more() {
    uint8_t tmp[4096];
    auto r = c_->read(tmp);
    if (!r) return false;
    buf_.append(reinterpret_cast<char*>(tmp), *r);
    return true;
  }
  bool take(uint8_t* out, size_t n) {
    while (buf_.size() < n)
      if (!more()) return false;
    std::memcpy(out, buf_.data(), n);
    buf_.erase(0, n);
    return true;
  }

  ConnPtr c_;
  std::string buf_;
};

// The service on the far side of tunnel sessions: answers token requests
// with a set status and body, and hands every relay websocket to the test.
class FakeService {
 public:
  struct Relay {
    net::Request request;  // the upgrade request
    std::shared_ptr<RawWsPeer> peer;
  };

  FakeService() : relays_(16) {}
  ~FakeService() {
    join();
    relays_.close();
  }

  // Serves the streams `session` accepts, on a task of its own.
  void serve(std::shared_ptr<mux::Session> session) {
    auto server = std::make_shared<net::HTTPServer>([this](net::Request& r) { return handle(r); });
    auto listener = net::funcListener(
        [session]() -> Result<ConnPtr> {
          auto st = session->acceptStream();
          if (!st) return fail(st.error());
          return ConnPtr(*st);
        },
        [session] { session->close(); });
    std::lock_guard lk(mu_);
    servers_.push_back(server);
    threads_.emplace_back([server, listener] { server->serve(listener); });
  }

  // `encoding`: the answer's Content-Encoding, when not empty.
  void answerTokenWith(int status, std::string body, std::string encoding = "") {
    std::lock_guard lk(mu_);
    tokenStatus_ = status;
    tokenBody_ = std::move(body);
    tokenEncoding_ = std::move(encoding);
  }
  std::vector<net::Request> tokenRequests() {
    std::lock_guard lk(mu_);
    return tokenRequests_;
  }
  // The next relay websocket, within 10 s of real time.
  std::optional<Relay> nextRelay() { return relays_.recvUntil(realClock()->now() + std::chrono::seconds(10)); }
  size_t waitingRelays() const { return relays_.size(); }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& s : servers_) s->close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  net::Response handle(net::Request& req) {
    net::Response resp;
    if (req.path() == "/get-relay-token") {
      std::lock_guard lk(mu_);
      tokenRequests_.push_back(req);
      resp.status = tokenStatus_;
      resp.body = tokenBody_;
      if (!tokenEncoding_.empty()) resp.headers.set("Content-Encoding", tokenEncoding_);
      return resp;
    }
    if (req.path() == "/bgp-session-relay") {
      resp.status = 101;
      resp.headers.set("Upgrade", "websocket");
      resp.headers.set("Connection", "Upgrade");
      resp.headers.set("Sec-WebSocket-Accept", net::websocketAccept(req.headers.get("Sec-WebSocket-Key")));
      resp.hijack = [this, req](ConnPtr c, std::string buffered) {
        relays_.trySend(Relay{req, std::make_shared<RawWsPeer>(std::move(c), std::move(buffered))});
      };
      return resp;
    }
    resp.status = 404;
    return resp;
  }

  std::mutex mu_;
  int tokenStatus_ = 500;
  std::string tokenBody_;
  std::string tokenEncoding_;
  std::vector<net::Request> tokenRequests_;
  Channel<Relay> relays_;
  std::vector<std::shared_ptr<net::HTTPServer>> servers_;
  std::vector<std::thread> threads_;
};

// A tunnel session whose far end the fake service serves.
struct TunnelPair {
  std::shared_ptr<mux::Session> client, server;
};
inline TunnelPair makeTunnel(FakeService& svc, std::shared_ptr<Clock> clock = realClock()) {
  auto [a, b] = makePipe(256 * 1024, clock);
  TunnelPair t{mux::Session::client(a, {}, clock), mux::Session::server(b, {}, clock)};
  svc.serve(t.server);
  return t;
}

// A router connected over loopback: `agent` is the accepted side the agent
// relays, `router` the router's own end.
struct RouterPair {
  std::shared_ptr<SocketConn> agent, router;
};
inline RouterPair makeRouter() {
  auto l = TCPListener::listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  RouterPair p;
  auto d = dialTCP((*l)->addr().str(), Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  EXPECT_TRUE(d);
  auto a = (*l)->accept();
  EXPECT_TRUE(a);
  p.router = *d;
  p.agent = *a;
  return p;
}

// Reads from `c` until `want` bytes came or 10 s of real time passed.
inline std::string readAtLeast(Conn& c, size_t want) {
  std::string out;
  c.setReadDeadline(realClock()->now() + std::chrono::seconds(10));
  while (out.size() < want) {
    uint8_t b[4096];
    auto r = c.read(b);
    if (!r) break;
    out.append(reinterpret_cast<char*>(b), *r);
  }
  return out;
}

// Whether `c` reaches its end (or fails) within 10 s, with no bytes first.
inline bool endsWithoutData(Conn& c) {
  c.setReadDeadline(realClock()->now() + std::chrono::seconds(10));
  uint8_t b[16];
  auto r = c.read(b);
  return !r && !r.error().is(ErrTimeout);
}

// Connects to the Unix socket at `path` and sends `data` in one message
// with the given descriptors (none, one, up to four) beside it.
inline void sendWithDescriptors(const std::string& path, const std::string& data, const std::vector<int>& fds) {
  ASSERT_LE(fds.size(), 4u);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(4 * sizeof(int))] = {};
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  EXPECT_EQ(::sendmsg(s, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  ::close(s);
}

// Moves a manual clock through the hand-off's tries (a 100 ms sleep each,
// the first one from `start`) until `done` or the tries stop; returns how
// many sleeps it ended.
inline int stepThroughHandoffTries(ManualClock& clock, TimePoint start, const std::function<bool()>& done) {
  int steps = 0;
  for (int k = 1; k <= 150 && !done(); ++k) {
    if (!clock.waitForSleeperUntil(start + k * std::chrono::milliseconds(100), std::chrono::milliseconds(2000))) break;
    clock.advance(std::chrono::milliseconds(100));
    ++steps;
  }
  return steps;
}

// Threads of this process right now.
inline size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded, real time) until the relay's own tasks have ended and the
// process is back to `n` threads: a task still on its way out when the test
// ends would leave its per-thread library state behind for the leak checker.
inline bool settlesTo(size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (threadCount() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A private folder directly under /tmp: the workers' Unix socket paths
// must stay short.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("/tmp/qvr") { EXPECT_FALSE(path().empty()); }
};

}  // namespace qv::bgp::testing
