// The real lab program's agent and worker runs against the whole stand-in
// (web API, relays, service side of the tunnel), both inside a network
// namespace this test process makes for itself: what the session's feature
// switches start, and a worker that takes its relay token from the
// environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "control/control_server.hpp"
#include "control/globals.hpp"
#include "core/json.hpp"
#include "mux/session.hpp"
#include "net/tls.hpp"
#include "service/http_client.hpp"
#include "service/session.hpp"
#include "standin/lab.hpp"
#include "support/lab_fixture.hpp"
#include "support/wait.hpp"
#include "tunnel/connect_session.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;

const char* kUUID = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b";
const char* kToken = "lab-token-1";
const char* kIdentity = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b:lab-token-1";
const char* kBGPListening = "Listening for bgp sessions to relay...";
const char* kIXPOn = "Settings up IXPJobs";

class AgentLabEndToEnd : public testsupport::LabFixture {
 protected:
  void startLab(std::map<std::string, std::string> features) {
    standin::LabOptions o;
    o.features = std::move(features);
    LabFixture::startLab(o);
  }
  void startAgent(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    startAgentWith({.args = args, .env = extraEnv, .outFile = out(), .errFile = err()});
  }
  std::string out() const { return dir_.file("agent.out"); }
  std::string err() const { return dir_.file("agent.err"); }
  bool errHas(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return readFile(err()).find(text) != std::string::npos; }, limit);
  }

  // What a parent agent does before it starts a worker: its own session and
  // tunnel, and a one-time relay token from the service over that tunnel.
  std::string fetchRelayToken() {
    auto pool = net::CertPool::fromPEM(readFile(lab_->caFile()));
    if (!pool) return "";
    SessionEnv se;
    se.client = newServiceClient(newServiceTransport(*pool));
    se.siteURL = lab_->web().baseURL();
    se.resetIdentity = [] {};
    se.exit = [](int) { ADD_FAILURE() << "session start ended the process"; };
    SessionStart s = startSession(kToken, kUUID, WallTime{}, se);
    if (s.err) {
      ADD_FAILURE() << s.err.message();
      return "";
    }
    LocalConfig parent;
    parent.UUID = kUUID;
    parent.AuthToken = kToken;
    tunnel::ConnectEnv ce;
    ce.exit = [](int) { ADD_FAILURE() << "assembly time limit passed"; };
    ce.progress = [](std::string_view) {};
    flagFasterStart = true;
    auto t = tunnel::connectSession(parent, s.config, ce);
    flagFasterStart = false;
    if (!t) {
      ADD_FAILURE() << t.error().message();
      return "";
    }
    std::string resp;
    if (auto st = (*t)->openStream(); st) {
      (void)writeString(**st, "POST /get-relay-token HTTP/1.1\r\nHost: blah\r\nContent-Length: 0\r\n\r\n");
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < 100; ++i) {
        auto head = resp.find("\r\n\r\n");
        if (head != std::string::npos && resp.size() >= head + 4 + 32) break;
        auto n = (*st)->read(buf);
        if (!n) break;
        resp.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
    }
    (void)(*t)->close();
    auto head = resp.find("\r\n\r\n");
    return head == std::string::npos ? "" : resp.substr(head + 4);
  }
};

TEST_F(AgentLabEndToEnd, FeatureSwitchesPickTheServices) {
  startLab({{"BGPRelay", ""}, {"IXPRelay", "0"}, {"BGPNonPassiveSessions", "[]"}});
  startAgent({"-background", "-debug.fasterstart"}, {std::string("QUORVANE_AUTH=") + kIdentity});
  ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 30s)) << readFile(out()) << readFile(err());

  // The BGP relay listens; the IXP jobs start once; the agent serves on.
  for (const char* line : {kBGPListening, kIXPOn}) EXPECT_TRUE(errHas(line)) << line << "\n" << readFile(err());
  auto r = lab_->tunnel().request("GET", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.rfind("quorvane agent - Version: ", 0), 0u) << r->body;
  std::string log = readFile(err());
  auto first = log.find(kIXPOn);
  EXPECT_EQ(log.find(kIXPOn, first + 1), std::string::npos) << "more than once: " << kIXPOn;

  // With the feature on, the session table is taken, and the listener starts
  // a new generation for it.
  auto push = lab_->tunnel().request("POST", "/update-bgp-relay-sessions", "[]");
  ASSERT_TRUE(push) << push.error().message();
  EXPECT_EQ(push->status, 200) << push->body;
  EXPECT_TRUE(eventually([&] {
    std::string l = readFile(err());
    auto a = l.find(kBGPListening);
    return a != std::string::npos && l.find(kBGPListening, a + 1) != std::string::npos;
  }, 30s)) << readFile(err());
  EXPECT_FALSE(agent_->wait(0ms).has_value()) << readFile(err());
}

TEST_F(AgentLabEndToEnd, NoFeaturesNoFeatureServices) {
  startLab({});
  startAgent({"-background", "-debug.fasterstart"}, {std::string("QUORVANE_AUTH=") + kIdentity});
  ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 30s)) << readFile(out()) << readFile(err());
  auto r = lab_->tunnel().request("GET", "/");
  ASSERT_TRUE(r) << r.error().message();
  std::string log = readFile(err());
  EXPECT_EQ(log.find("is not built yet"), std::string::npos) << log;
  EXPECT_EQ(log.find(kIXPOn), std::string::npos) << log;
  EXPECT_FALSE(agent_->wait(0ms).has_value()) << log;
}

TEST_F(AgentLabEndToEnd, WorkerTakesItsTokenFromTheEnvironment) {
  startLab({{"BGPRelay", ""}});
  const std::string token = fetchRelayToken();
  ASSERT_EQ(token.size(), 32u) << token;
  // The worker's identity is the relay token with UUID "relay"; the stored
  // identity (here QUORVANE_AUTH) is not used.
  startAgent({"-background", "-debug.fasterstart"},
             {std::string("QUORVANE_AUTH=") + kIdentity, "QUORVANE_RELAY_TOKEN=" + token});
  // The worker logic is all a worker does: no feature services, no control
  // server, only the wait for its router's socket.
  ASSERT_TRUE(errHas("Awaiting BGP Socket to relay onwards", 60s)) << readFile(out()) << readFile(err());
  std::string log = readFile(err());

  auto sessions = lab_->web().sessions();
  ASSERT_EQ(sessions.size(), 2u) << log;  // the parent's, then the worker's
  EXPECT_EQ(sessions[1].authToken, token);
  EXPECT_EQ(sessions[1].uuid, "relay");
  auto recs = lab_->tunnel().records();
  std::vector<standin::TunnelRecord> auths;
  for (const auto& r : recs)
    if (r.kind == "auth") auths.push_back(r);
  ASSERT_EQ(auths.size(), 2u) << log;
  EXPECT_EQ(auths[1].body, "relay");
  EXPECT_TRUE(auths[1].ok) << log;

  EXPECT_EQ(log.find(kBGPListening), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "token in the log";
}

// The agent's own figures from "/status": threads and resident bytes.
struct Figures {
  uint64_t threads = 0, rss = 0;
};
std::optional<Figures> figuresOf(standin::TunnelService& t) {
  auto r = t.request("GET", "/status", "", std::chrono::seconds(10));
  if (!r || r->status != 200) return std::nullopt;
  auto j = json::parse(r->body);
  if (!j) return std::nullopt;
  auto num = [&](std::string_view k) -> uint64_t {
    const json::Value* v = j->find(k);
    return v ? std::stoull(v->text) : 0;
  };
  return Figures{num("Threads"), num("VmRSS")};
}

// Thousands of streams opened and closed at once, then a thousand stalled
// half-requests: the agent keeps answering, starts no task per stream, and
// gives the memory back once they are gone.
TEST_F(AgentLabEndToEnd, FloodOfStreamsAndStalledRequestsCostNoTaskEach) {
  startLab({});
  // A sanitized build keeps freed memory aside to catch late uses; here it
  // should hand it back the way the plain allocator's heap keeper does.
  startAgent({"-background", "-debug.fasterstart"},
             {std::string("QUORVANE_AUTH=") + kIdentity,
              "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
              "allocator_release_to_os_interval_ms=100:detect_leaks=0",
              "TSAN_OPTIONS=allocator_release_to_os_interval_ms=100"});
  ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 30s)) << readFile(out()) << readFile(err());
  auto& t = lab_->tunnel();
  ASSERT_TRUE(t.request("GET", "/"));
  // The baseline with the control server's pool up and the heap settled.
  std::optional<Figures> base;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(200ms);
    base = figuresOf(t);
  }
  ASSERT_TRUE(base);
  const uint64_t maxThreads = base->threads + qv::kControlWorkers + 1;

  // Meanwhile the root keeps answering and the figures are watched.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::atomic<uint64_t> peakThreads{0};
  std::thread watcher([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      auto r = t.request("GET", "/", "", std::chrono::seconds(10));
      if (r && r->status == 200) answered++;
      else failed++;
      if (auto f = figuresOf(t)) peakThreads = std::max(peakThreads.load(), f->threads);
    }
  });

  constexpr int kFlood = 5000;
  std::vector<ConnPtr> streams;
  streams.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    auto s = t.openStream();
    ASSERT_TRUE(s) << s.error().message();
    streams.push_back(*s);
  }
  for (auto& s : streams) (void)s->close();
  streams.clear();

  constexpr int kStalled = 1000;
  for (int i = 0; i < kStalled; ++i) {
    auto s = t.openStream();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(writeString(**s, "GET / HTTP/1.1\r\nHo"));
    streams.push_back(*s);
  }
  auto during = t.request("GET", "/", "", std::chrono::seconds(10));
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->status, 200);
  auto stalled = figuresOf(t);
  ASSERT_TRUE(stalled);
  EXPECT_LE(stalled->threads, maxThreads);
  for (auto& s : streams) (void)s->close();
  streams.clear();

  done = true;
  watcher.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_LE(peakThreads.load(), maxThreads);
  EXPECT_GE(peakThreads.load(), base->threads);

  // The memory goes back (the agent hands free heap back every few seconds).
  // A sanitized build's allocator keeps its own bookkeeping and shadow of
  // what was used: there the bound is looser.
  // (The race detector's allocator keeps what it once used: there only the
  // races are looked for.)
#if defined(__SANITIZE_THREAD__)
  const uint64_t slack = UINT64_MAX / 2;
  EXPECT_EQ(readFile(err()).find("ThreadSanitizer"), std::string::npos) << readFile(err());
#elif defined(__SANITIZE_ADDRESS__)
  const uint64_t slack = 16 * 1024 * 1024;
#else
  const uint64_t slack = 1024 * 1024;
#endif
  std::optional<Figures> after;
  EXPECT_TRUE(eventually(
      [&] {
        after = figuresOf(t);
        return after && after->rss <= base->rss + slack;
      },
      30s))
      << "baseline " << base->rss << ", after " << (after ? after->rss : 0);
  ASSERT_TRUE(after);
  EXPECT_LE(after->threads, maxThreads);
  EXPECT_FALSE(agent_->wait(0ms).has_value()) << readFile(err());
}

}  // namespace
}  // namespace qv
