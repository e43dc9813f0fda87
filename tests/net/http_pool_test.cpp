// The HTTP server's pool: quiet multiplexer streams wait without a task, a
// request over the limit of requests in progress is answered 503, and a
// refused task start is answered instead of ending the process.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <thread>

#include "support/process.hpp"
#include "core/pipe.hpp"
#include "mux/session.hpp"
#include "net/http_server.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

using testsupport::threadCount;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Starts tasks while allowed; counts the refusals.
class Starter {
 public:
  explicit Starter(int allowed) : allowed_(allowed) {}
  TaskStarter fn() {
    return [this](std::function<void()> f) {
      if (allowed_.load() >= 0 && started_.load() >= allowed_.load()) {
        refused_++;
        return false;
      }
      started_++;
      return startDetachedTask(std::move(f));
    };
  }
  void allowAll() { allowed_ = -1; }
  int refused() const { return refused_.load(); }

 private:
  std::atomic<int> allowed_;
  std::atomic<int> started_{0}, refused_{0};
};

// A server on the agent's side of a multiplexer session, serving on a task
// of the test; the service's side opens the streams.
struct PoolServer {
  std::shared_ptr<mux::Session> agent, service;
  std::shared_ptr<HTTPServer> server;
  std::thread serving;

  PoolServer(HTTPHandler h, HTTPServerOptions o) {
    auto [a, s] = makePipe(1 << 20);
    agent = mux::Session::client(a);
    service = mux::Session::server(s);
    server = std::make_shared<HTTPServer>(std::move(h), std::move(o));
    auto sess = agent;
    serving = std::thread([this, sess] {
      (void)server->serve(funcListener(
          [sess]() -> Result<ConnPtr> {
            auto st = sess->acceptStream();
            if (!st) return fail(st.error());
            return ConnPtr(*st);
          },
          [sess] { (void)sess->close(); }));
    });
  }
  ~PoolServer() {
    server->close();
    serving.join();
    (void)service->close();
    (void)agent->close();
    server.reset();
  }

  mux::StreamPtr open() {
    auto st = service->openStream();
    EXPECT_TRUE(st);
    return st ? *st : nullptr;
  }
};

// Reads until the stream ends or a whole answer (head and Content-Length
// body) has come; `closed` tells whether the stream then ended.
std::string readAnswer(mux::Stream& s, bool* closed = nullptr) {
  std::string got;
  uint8_t buf[4096];
  (void)s.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= head + 4 + want && !closed) return got;
    }
    auto n = s.read(buf);
    if (!n) {
      if (closed) *closed = n.error().is(ErrEOF);
      return got;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The handler: "/hold" waits until released, "/hijack" takes the
// connection over, "/hijack-throws" fails once it has, anything else
// answers "ok".
struct Handlers {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int holding = 0;

  HTTPHandler fn() {
    return [this](Request& req) {
      Response r;
      if (req.path() == "/hold") {
        std::unique_lock lk(mu);
        holding++;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
        r.body = "held";
      } else if (req.path() == "/hijack") {
        r.status = 101;
        r.headers.set("Upgrade", "raw");
        r.hijack = [](ConnPtr c, std::string) {
          (void)writeAll(*c, bytesOf("hijacked"));
          (void)c->close();
        };
      } else if (req.path() == "/hijack-throws") {
        r.status = 101;
        r.headers.set("Upgrade", "raw");
        r.hijack = [](ConnPtr, std::string) { throw std::runtime_error("the hijacked side failed"); };
      } else {
        r.body = "ok";
      }
      return r;
    };
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  bool waitHolding(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return holding >= n; });
  }
};

constexpr size_t kWorkers = 2;

TEST(HTTPServerPool, BusyOrRefusedStartsAreAnsweredAndServingGoesOn) {
  struct Case {
    const char* name;
    size_t maxRequests;
    int startsAllowed;     // -1: every start
    const char* inProgress;  // a request held in progress first, or ""
    const char* target;
    std::string status;    // the answer's status line
    bool closed;           // and then the stream ends (else it stays open)
    std::string tail;      // the answer ends with this
  };
  const Case cases[] = {
      {"within the limit", 2, -1, "/hold", "/", "HTTP/1.1 200 OK", false, "ok"},
      {"over the limit", 1, -1, "/hold", "/", "HTTP/1.1 503 Service Unavailable", true, "Service Unavailable"},
      {"no task can start", 0, 0, "", "/", "HTTP/1.1 503 Service Unavailable", true, "Service Unavailable"},
      // The watcher and the first worker start; the hijacked task does not.
      {"the hijacked task cannot start", 0, 2, "", "/hijack", "HTTP/1.1 101 Switching Protocols", true,
       "\r\n\r\n"},
      {"the hijacked task starts", 0, -1, "", "/hijack", "HTTP/1.1 101 Switching Protocols", true, "hijacked"},
      {"the hijacked task throws", 0, -1, "", "/hijack-throws", "HTTP/1.1 101 Switching Protocols", true, "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handlers h;
    Starter starter(c.startsAllowed);
    HTTPServerOptions o;
    o.workers = kWorkers;
    o.maxRequests = c.maxRequests;
    o.startTask = starter.fn();
    PoolServer p(h.fn(), o);

    mux::StreamPtr held;
    if (*c.inProgress) {
      held = p.open();
      ASSERT_TRUE(writeString(*held, std::string("GET ") + c.inProgress + " HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_TRUE(h.waitHolding(1));
    }
    auto s = p.open();
    // Without a task to read it, the answer may come (and the stream end)
    // before the request is written.
    (void)writeString(*s, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    bool closed = false;
    std::string answer = readAnswer(*s, c.closed ? &closed : nullptr);
    EXPECT_EQ(statusLine(answer), c.status) << answer;
    EXPECT_EQ(closed, c.closed) << answer;
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, c.closed && c.status.ends_with("503 Service Unavailable"))
        << answer;
    EXPECT_TRUE(answer.ends_with(c.tail)) << answer;
    if (c.startsAllowed >= 0) {
      EXPECT_GT(starter.refused(), 0);
    }

    // The request in progress was not disturbed, and serving goes on.
    h.release();
    if (held) {
      EXPECT_TRUE(readAnswer(*held).ends_with("held"));
    }
    starter.allowAll();
    ASSERT_TRUE(eventually([&] { return p.server->requestsInProgress() == 0; }));
    auto again = p.open();
    ASSERT_TRUE(writeString(*again, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string next = readAnswer(*again);
    EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK") << next;
  }
}

// The pool starts small and grows only while requests wait for a worker,
// never past its size; after a quiet spell it shrinks back to one worker.
TEST(HTTPServerPool, GrowsWithWaitingRequestsAndShrinksWhenQuiet) {
  Handlers h;
  HTTPServerOptions o;
  o.workers = 4;
  o.maxRequests = 64;
  o.workerIdleExit = 100ms;
  PoolServer p(h.fn(), o);
  auto first = p.open();
  ASSERT_TRUE(writeString(*first, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(statusLine(readAnswer(*first)), "HTTP/1.1 200 OK");
  EXPECT_EQ(p.server->poolTasks(), 2u);

  std::vector<mux::StreamPtr> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(p.open());
    ASSERT_TRUE(writeString(*held.back(), "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(h.waitHolding(4));
  ASSERT_TRUE(eventually([&] { return p.server->requestsInProgress() == 6; }));
  EXPECT_EQ(p.server->poolTasks(), 5u);
  h.release();
  for (auto& s : held) EXPECT_TRUE(readAnswer(*s).ends_with("held"));
  EXPECT_TRUE(eventually([&] { return p.server->poolTasks() == 2; })) << p.server->poolTasks();

  ASSERT_TRUE(writeString(*first, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(statusLine(readAnswer(*first)), "HTTP/1.1 200 OK");
}

// Hundreds of streams that send nothing, or half a request line, wait as
// state: no task each; a request still answers, and once they end nothing is
// left of them.
TEST(HTTPServerPool, QuietStreamsHoldNoTask) {
  Handlers h;
  HTTPServerOptions o;
  o.workers = 4;
  o.maxRequests = 64;
  // Streams that end part way are answered by workers, which the pool
  // starts for the burst and lets go soon after.
  o.workerIdleExit = 100ms;
  PoolServer p(h.fn(), o);
  auto first = p.open();
  ASSERT_TRUE(writeString(*first, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(statusLine(readAnswer(*first)), "HTTP/1.1 200 OK");
  ASSERT_TRUE(eventually([&] { return p.server->parkedCount() == 1; }));
  const size_t baseline = threadCount();
  EXPECT_EQ(p.server->poolTasks(), 2u);  // the watcher and one worker

  constexpr int kQuiet = 300;
  std::vector<mux::StreamPtr> quiet;
  for (int i = 0; i < kQuiet; ++i) {
    quiet.push_back(p.open());
    if (i % 2 == 0) {
      ASSERT_TRUE(writeString(*quiet.back(), "GET / HT"));
    }
  }
  ASSERT_TRUE(eventually([&] { return p.server->parkedCount() == kQuiet + 1; })) << p.server->parkedCount();
  EXPECT_EQ(threadCount(), baseline);
  EXPECT_EQ(p.server->connectionCount(), static_cast<size_t>(kQuiet + 1));

  ASSERT_TRUE(writeString(*first, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(statusLine(readAnswer(*first)), "HTTP/1.1 200 OK");

  // Half a request finished later is answered as usual.
  ASSERT_TRUE(writeString(*quiet[0], "TP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(statusLine(readAnswer(*quiet[0])), "HTTP/1.1 200 OK");

  for (auto& q : quiet) (void)q->close();
  quiet.clear();
  EXPECT_TRUE(eventually([&] { return p.server->connectionCount() == 1; })) << p.server->connectionCount();
  EXPECT_TRUE(eventually([&] { return p.agent->numStreams() == 1; })) << p.agent->numStreams();
  EXPECT_TRUE(eventually([&] { return threadCount() == baseline; })) << threadCount() << " vs " << baseline;
}

// Closing the server while the watching task is reading request heads from
// parked streams: close takes only the connections' handles, never the
// records the watcher is filling (a sanitizer build sees the difference).
TEST(HTTPServerPool, ClosingWhileRequestHeadsTrickleIn) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Handlers h;
    HTTPServerOptions o;
    o.workers = 2;
    o.maxRequests = 64;
    PoolServer p(h.fn(), o);
    std::vector<mux::StreamPtr> streams;
    for (int i = 0; i < 8; ++i) streams.push_back(p.open());
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
      const std::string head = "GET /a-rather-long-path-for-a-slow-head HTTP/1.1\r\nHost: a\r\n";
      for (size_t at = 0; !stop.load(); at = (at + 1) % head.size())
        for (auto& s : streams)
          if (!s->write(bytesOf(head.substr(at, 1)))) return;
    });
    ASSERT_TRUE(eventually([&] { return p.server->parkedCount() > 0; }));
    std::this_thread::sleep_for(20ms);
    p.server->close();
    stop = true;
    for (auto& s : streams) (void)s->close();
    dribble.join();
  }
}

}  // namespace
}  // namespace qv::net
