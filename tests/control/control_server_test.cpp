// The control server over an in-memory tunnel: routing, "/status",
// "/shutdown", and the end of serving.
#include <gtest/gtest.h>

#include <charconv>

#include "control/control_server.hpp"
#include "control/memory_stats.hpp"
#include "control_fixture.hpp"
#include "core/build_settings.hpp"
#include "core/json.hpp"
#include "core/strfmt.hpp"

namespace qv {
namespace {

using namespace ctltest;

std::string versionText() { return strprintf("quorvane agent - Version: %s, Built on %s", Version, BuildTime); }

StartedSession sessionWith(std::map<std::string, std::string> features) {
  StartedSession s;
  s.Features = std::move(features);
  return s;
}

// handleAgentAuthed on a task of its own, as the agent's main task runs it.
class RunningControlServer {
 public:
  RunningControlServer(TunnelPair& t, StartedSession session, ControlEnv env = {}) : tunnel_(t) {
    thread_ = std::thread([this, session = std::move(session), env = std::move(env)] {
      handleAgentAuthed(tunnel_.agent, session, env);
      returned_ = true;
    });
  }
  ~RunningControlServer() {
    (void)tunnel_.service->close();
    thread_.join();
  }
  bool returned() const { return returned_; }

 private:
  TunnelPair& tunnel_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

struct RouteCase {
  const char* method;
  const char* path;
  bool bgpRelay;  // the session has the feature "BGPRelay"
  int status;
  std::string body;  // "" means the version text
};

TEST(ControlServer, RoutesOverTheTunnel) {
  const RouteCase cases[] = {
      {"GET", "/", false, 200, ""},
      {"POST", "/", false, 200, ""},
      {"GET", "/no/such/path", false, 200, ""},
      {"GET", "/status/", false, 200, ""},  // no trailing-slash entry: only "/" matches
      {"GET", "/Shutdown", false, 200, ""},
      {"GET", "/?reason=x", false, 200, ""},
      {"GET", "/update-bgp-relay-sessions", false, 200, ""},
      {"POST", "/update-ix-ip-list", false, 200, ""},
      {"GET", "/update-bgp-relay-sessions", true, 501, "not built yet\n"},
      {"POST", "/update-ix-ip-list", true, 501, "not built yet\n"},
      {"GET", "/mtr", false, 501, "not built yet\n"},
      {"GET", "/dns?target=example.com", false, 501, "not built yet\n"},
      {"GET", "/proxy-tcp", true, 501, "not built yet\n"},
  };
  for (bool bgp : {false, true}) {
    LogLines log;
    TunnelPair t;
    RunningControlServer server(t, bgp ? sessionWith({{"BGPRelay", ""}}) : sessionWith({{"IXPRelay", "1"}}));
    auto client = serviceClient(t.service);
    for (const auto& c : cases) {
      if (c.bgpRelay != bgp) continue;
      SCOPED_TRACE(std::string(c.method) + " " + c.path + (bgp ? " with BGPRelay" : ""));
      net::Request req;
      req.method = c.method;
      req.url = std::string("http://blah") + c.path;
      auto resp = client->do_(req);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, c.body.empty() ? versionText() : c.body);
    }
    // Consecutive requests travelled on one kept-alive stream.
    EXPECT_EQ(client->transport()->idleConnectionCount(), 1u);
  }
}

TEST(ControlServer, RegisteredHandlerAnswersItsPath) {
  EXPECT_FALSE(registerControlHandler("/status", [](net::Request&) { return net::Response{}; }));
  ASSERT_TRUE(registerControlHandler(kPathDNS, [](net::Request& req) {
    net::Response r;
    r.body = "dns for " + req.queryParam("q");
    return r;
  }));
  {
    TunnelPair t;
    RunningControlServer server(t, sessionWith({}));
    auto resp = serviceClient(t.service)->get("http://blah/dns?q=example.net");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "dns for example.net");
  }
  ASSERT_TRUE(registerControlHandler(kPathDNS, nullptr));
  auto router = buildHTTPRouter(sessionWith({}));
  net::Request req;
  req.url = "/dns";
  EXPECT_EQ(router(req).status, 501);
}

TEST(ControlServer, StatusIsOneJSONObjectOfMemoryUse) {
  TunnelPair t;
  RunningControlServer server(t, sessionWith({}));
  auto resp = serviceClient(t.service)->get("http://blah/status");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.get("Content-Type"), "application/json");
  ASSERT_FALSE(resp->body.empty());
  EXPECT_EQ(resp->body.back(), '\n');
  EXPECT_EQ(std::count(resp->body.begin(), resp->body.end(), '\n'), 1);

  auto j = json::parse(resp->body);
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_EQ(j->kind, json::Value::Kind::Object);
  // Every figure is a whole, non-negative number.
  auto number = [&](std::string_view key) -> uint64_t {
    const json::Value* v = j->find(key);
    uint64_t n = 0;
    if (!v || v->kind != json::Value::Kind::Number) {
      ADD_FAILURE() << key << " is not a number";
      return 0;
    }
    auto [end, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
    EXPECT_TRUE(ec == std::errc() && end == v->text.data() + v->text.size()) << key << ": " << v->text;
    return n;
  };
  const std::vector<std::string> keys = {
      "HeapAlloc",   "HeapSys", "HeapInUse",     "HeapFree",    "HeapArena",   "HeapReleasable",
      "FreeChunks",  "FastbinFreeChunks",        "FastbinFreeBytes",           "MmapRegions",
      "MmapBytes",   "VmPeak",  "VmSize",        "VmHWM",       "VmRSS",       "RssAnon",
      "RssFile",     "RssShmem", "VmData",       "VmStk",       "VmExe",       "VmLib",
      "VmPTE",       "VmSwap",  "Threads",       "PageSize",    "StatmSize",   "StatmResident",
      "StatmShared", "StatmText", "StatmData"};
  std::vector<std::string> got;
  for (const auto& m : j->members) {
    got.push_back(m.key);
    number(m.key);
  }
  EXPECT_EQ(got, keys);
  EXPECT_GT(number("VmRSS"), 0u);
  EXPECT_GT(number("StatmResident"), 0u);
  EXPECT_GE(number("VmSize"), number("VmRSS"));
  EXPECT_GT(number("Threads"), 1u);  // the test's tasks and the server's
}

TEST(ControlServer, MemoryStatsReadProcFiles) {
  char statusPath[] = "/tmp/qv-ctl-status-XXXXXX";
  char statmPath[] = "/tmp/qv-ctl-statm-XXXXXX";
  int fd1 = mkstemp(statusPath);
  int fd2 = mkstemp(statmPath);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  const std::string status = "Name:\tagent\nVmPeak:\t  2048 kB\nVmRSS:\t  1000 kB\nThreads:\t7\nVmSwap:\tjunk kB\n";
  const std::string statm = "10 5 2 1 0 3 0\n";
  ASSERT_EQ(write(fd1, status.data(), status.size()), static_cast<ssize_t>(status.size()));
  ASSERT_EQ(write(fd2, statm.data(), statm.size()), static_cast<ssize_t>(statm.size()));
  close(fd1);
  close(fd2);
  auto stats = readMemoryStats(statusPath, statmPath);
  unlink(statusPath);
  unlink(statmPath);
  std::map<std::string, uint64_t> m(stats.begin(), stats.end());
  const uint64_t page = m["PageSize"];
  ASSERT_GT(page, 0u);
  EXPECT_EQ(m["VmPeak"], 2048u * 1024);
  EXPECT_EQ(m["VmRSS"], 1000u * 1024);
  EXPECT_EQ(m["Threads"], 7u);
  EXPECT_EQ(m["VmSwap"], 0u);  // unreadable value
  EXPECT_EQ(m["VmHWM"], 0u);   // absent line
  EXPECT_EQ(m["StatmSize"], 10 * page);
  EXPECT_EQ(m["StatmResident"], 5 * page);
  EXPECT_EQ(m["StatmShared"], 2 * page);
  EXPECT_EQ(m["StatmText"], 1 * page);
  EXPECT_EQ(m["StatmData"], 3 * page);

  EXPECT_EQ(memoryStatsJSON({{"A", 1}, {"B", 22}}), "{\"A\":1,\"B\":22}");
}

// The heap keeper hands pages back once per burst: the free bytes it has
// already handed back do not count again, and memory reused then freed anew
// does.
TEST(ControlServer, HeapKeeperHandsBackOncePerBurst) {
  constexpr size_t K = 1024;
  struct Step {
    size_t freeBytes;
    bool handsBack;
  };
  const Step steps[] = {
      {100 * K, false},   // little lies free
      {2048 * K, true},   // a burst has ended
      {2048 * K, false},  // the same bytes, already handed back
      {2348 * K, false},  // a little more
      {1024 * K, false},  // part taken into use again
      {1648 * K, true},   // and freed again: resident anew
  };
  HeapKeeper keeper(512 * K);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keeper.look(steps[i].freeBytes), steps[i].handsBack);
  }
}

TEST(ControlServer, ShutdownAnswersThenClosesTheTunnelAndExitsZero) {
  struct Case {
    const char* query;
    const char* logLine;
  };
  const Case cases[] = {
      {"?reason=demo", "quorvane requested shutdown (demo)"},
      {"", "quorvane requested shutdown (No reason given)"},
      {"?reason=", "quorvane requested shutdown (No reason given)"},
      {"?other=1&reason=maintenance%20window", "quorvane requested shutdown (maintenance window)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    LogLines log;
    ExitRecorder exits;
    auto clock = std::make_shared<ManualClock>();
    TunnelPair t;
    {
      RunningControlServer server(t, sessionWith({}), ControlEnv{clock, exits.fn(), {}});
      auto resp = serviceClient(t.service)->get(std::string("http://blah/shutdown") + c.query);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "Shutting down");

      ASSERT_TRUE(log.waitFor(c.logLine));
      // The listener closed the tunnel session; serving stopped.
      ASSERT_TRUE(eventually([&] { return server.returned(); }));
      EXPECT_TRUE(t.agent->isClosed());
      EXPECT_TRUE(log.has("ending IHS: http: Server closed"));
      EXPECT_EQ(log.startingWith("quorvane requested shutdown").size(), 1u);

      // One second's pause, then status 0.
      ASSERT_TRUE(clock->waitForSleepers(1));
      EXPECT_TRUE(exits.statuses().empty());
      clock->advance(999ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(exits.statuses().empty());
      clock->advance(1ms);
      ASSERT_TRUE(exits.waitForCall());
      EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    }
  }
}

// A "/shutdown" whose asker does not wait for the answer: the agent cannot
// write it, and shuts down all the same.
TEST(ControlServer, ShutdownGoesOnWhenTheAnswerCannotBeWritten) {
  LogLines log;
  ExitRecorder exits;
  auto clock = std::make_shared<ManualClock>();
  TunnelPair t;
  {
    RunningControlServer server(t, sessionWith({}), ControlEnv{clock, exits.fn(), {}});
    auto s = t.service->openStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(writeString(**s, "GET /shutdown?reason=gone HTTP/1.1\r\nHost: blah\r\n\r\n"));
    (void)(*s)->close();
    ASSERT_TRUE(log.waitFor("quorvane requested shutdown (gone)"));
    ASSERT_TRUE(eventually([&] { return server.returned(); }));
    EXPECT_TRUE(t.agent->isClosed());
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(1s);
    ASSERT_TRUE(exits.waitForCall());
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
  }
}

TEST(ControlServer, EndsWhenTheTunnelSessionFails) {
  LogLines log;
  TunnelPair t;
  RunningControlServer server(t, sessionWith({}));
  auto client = serviceClient(t.service);
  ASSERT_TRUE(client->get("http://blah/"));
  // The service's end goes away: accepting fails on the agent.
  (void)t.service->close();
  ASSERT_TRUE(eventually([&] { return server.returned(); }));
  auto ending = log.startingWith("ending IHS: ");
  ASSERT_EQ(ending.size(), 1u);
  EXPECT_NE(ending[0], "ending IHS: http: Server closed");
  EXPECT_NE(ending[0], "ending IHS: ");
}

// Reads a stream on a task of its own until the agent ends it.
class EndWatcher {
 public:
  explicit EndWatcher(mux::StreamPtr s) : s_(std::move(s)) {
    t_ = std::thread([this] {
      uint8_t buf[4096];
      while (auto n = s_->read(buf)) {
        std::lock_guard lk(mu_);
        got_.append(reinterpret_cast<const char*>(buf), *n);
      }
      ended_ = true;
    });
  }
  ~EndWatcher() {
    s_->close();
    t_.join();
  }
  bool ended() const { return ended_; }
  std::string got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  mux::StreamPtr s_;
  mutable std::mutex mu_;
  std::string got_;
  std::atomic<bool> ended_{false};
  std::thread t_;
};

// The idle limit (1 s) ends a kept-alive stream; the header limit (60 s)
// ends a stream whose request header never completes. Each ends only its
// own stream. The limits run on the tunnel session's clock.
TEST(ControlServer, IdleAndHeaderLimitsEndOnlyTheirStream) {
  LogLines log;
  auto clock = std::make_shared<ManualClock>();
  TunnelPair t(clock);
  RunningControlServer server(t, sessionWith({}));

  auto kept = t.service->openStream();
  auto slow = t.service->openStream();
  ASSERT_TRUE(kept && slow);
  ASSERT_TRUE(writeString(**kept, "GET / HTTP/1.1\r\nHost: blah\r\n\r\n"));
  ASSERT_TRUE(writeString(**slow, "GET / HTTP/1.1\r\nHo"));
  EndWatcher keptEnd(*kept), slowEnd(*slow);
  ASSERT_TRUE(eventually([&] { return keptEnd.got().find(versionText()) != std::string::npos; }));
  // Both streams now wait without a task: the kept one for a next request
  // (the idle limit), the slow one for the rest of its header. The server's
  // watcher sleeps until the earlier of the two limits.
  const TimePoint t0 = clock->now();
  ASSERT_TRUE(eventually([&] { return internalHTTPServer() && internalHTTPServer()->parkedCount() == 2; }));
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 1s));

  clock->advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(keptEnd.ended());
  clock->advance(1ms);
  EXPECT_TRUE(eventually([&] { return keptEnd.ended(); }));

  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 60s));
  clock->advance(58s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(slowEnd.ended());
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return slowEnd.ended(); }));
  EXPECT_EQ(slowEnd.got(), "");

  // The server goes on serving new streams.
  auto fresh = t.service->openStream();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(writeString(**fresh, "GET /x HTTP/1.1\r\nHost: blah\r\nConnection: close\r\n\r\n"));
  EndWatcher freshEnd(*fresh);
  EXPECT_TRUE(eventually([&] { return freshEnd.ended(); }));
  EXPECT_NE(freshEnd.got().find(versionText()), std::string::npos);
  EXPECT_FALSE(server.returned());
}

}  // namespace
}  // namespace qv
