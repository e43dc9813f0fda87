// Active ("unpassive") sessions: the dedupe key, the agent's schedule and
// attempts, the worker's entry, dial and relay. Routers are loopback
// listeners; the service is the far end of a multiplexer session over an
// in-memory pipe.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bgp/open_reply.hpp"
#include "bgp/unpassive.hpp"
#include "bgp/worker.hpp"
#include "control/globals.hpp"
#include "core/channel.hpp"
#include "core/pipe.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"
#include "net/websocket.hpp"
#include "support/log_lines.hpp"
#include "support/netns.hpp"

namespace qv::bgp {
namespace {

using namespace std::chrono_literals;
using testsupport::LogLines;

TimePoint realSoon(Duration d = 10s) { return std::chrono::steady_clock::now() + d; }

UnpassiveSessionInfo loopbackPeer() { return {65000, 65001, "127.0.0.1", "127.0.0.1"}; }

// A loopback port that refuses connections (nothing listens there).
uint16_t refusedPort() {
  auto l = TCPListener::listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  return l ? (*l)->port() : 1;
}

// A unix socket file at `path` with nobody listening behind it, as a
// worker that died leaves it.
void leaveStaleMarker(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

// A live marker: listening, never accepting.
int liveMarker(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

bool pendingConnection(const TCPListener& l) {
  pollfd p{l.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The service end of a tunnel: a multiplexer session pair over a pipe.
struct FakeService {
  FakeService() {
    auto [a, b] = makePipe();
    tunnel = mux::Session::client(a);
    server = mux::Session::server(b);
  }
  ~FakeService() {
    tunnel->close();
    server->close();
  }
  ConnPtr accept() {
    auto s = server->acceptStream(realSoon());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? ConnPtr(*s) : nullptr;
  }
  TunnelSession tunnel;
  std::shared_ptr<mux::Session> server;
};

// Reads an HTTP request head; what came after it is left in `rest`.
std::string readHead(Conn& c, std::string& rest) {
  std::string got;
  c.setReadDeadline(realSoon());
  uint8_t buf[512];
  for (int i = 0; i < 64; ++i) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = got.substr(end + 4);
      return got.substr(0, end + 4);
    }
    auto n = c.read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  ADD_FAILURE() << "no request head in " << quoted(got);
  return "";
}

// The value of header `name` (lower case) in a request head.
std::string headerValue(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "";
}

std::string sha1Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
  return hexString(md, len);
}

// Records the statuses a worker would have ended with. Like a real exit, the
// hook never comes back: the task that meant to end the process stays parked
// (these are always tasks of their own) until the test program ends.
struct ExitRecorder {
  std::shared_ptr<Channel<int>> statuses = std::make_shared<Channel<int>>(8);
  std::function<void(int)> hook() {
    return [s = statuses](int status) {
      s->trySend(status);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
  }
  std::optional<int> next() { return statuses->recvUntil(realSoon()); }
};

TEST(Unpassive, DedupeKeyIsThePrefixedSha1OfTheFields) {
  struct Case {
    UnpassiveSessionInfo s;
    const char* hashed;
    const char* hex;
  };
  for (const Case& c : {Case{{65000, 65001, "192.0.2.2", "192.0.2.1"}, "65000-192.0.2.2-65001-192.0.2.1",
                             "fe820d849c404428f8b3dc8f894b13edeef0663c"},
                        Case{{4200000000u, 0, "2001:db8::2", "2001:db8::1"}, "4200000000-2001:db8::2-0-2001:db8::1",
                             "8138a5f92af847f2d0bc3a3eeb6fc25d872efa25"}}) {
    EXPECT_EQ(sha1Hex(c.hashed), c.hex);
    EXPECT_EQ(dedupeKey(c.s), std::string("unpassive-") + c.hex);
  }
}

TEST(Unpassive, GoStringNamesTypeAndFieldsWithHexNumbers) {
  EXPECT_EQ(unpassiveGoString({65000, 65001, "192.0.2.2", "192.0.2.1"}),
            R"(main.UnpassiveSessionInfo{OurAS:0xfde8, TheirAS:0xfde9, OurIP:"192.0.2.2", TheirIP:"192.0.2.1"})");
  EXPECT_EQ(unpassiveGoString({0, 0, "", "a\"b"}),
            R"(main.UnpassiveSessionInfo{OurAS:0x0, TheirAS:0x0, OurIP:"", TheirIP:"a\"b"})");
}

TEST(Unpassive, UndecodableFeatureLogsOnceAndDialsNobody) {
  for (const std::string text : {"", "not json", "{}"}) {
    SCOPED_TRACE(text);
    LogLines log;
    RelayEnv env;
    env.clock = std::make_shared<ManualClock>();
    auto returned = std::make_shared<Event>();
    std::thread([text, env, returned] {
      startUnpassiveBGPSessions(text, nullptr, env);
      returned->fire();
    }).detach();
    ASSERT_TRUE(returned->waitUntil(realSoon())) << "it went on to wait";
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("handleUnpassiveBGPSessions: bad JSON data: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" | " + text)) << lines[0];
  }
}

TEST(Unpassive, ThreePeersStartTenSecondsApartAfterFiveMinutes) {
  LogLines log;
  auto clock = std::make_shared<ManualClock>();
  const TimePoint t0 = clock->now();
  struct Attempts {
    std::mutex mu;
    std::vector<int64_t> at;  // seconds after the start
  };
  auto attempts = std::make_shared<Attempts>();
  RelayEnv env;
  env.clock = clock;
  // Overloaded: each attempt shows up as one load reading and is skipped.
  env.loadSource = [clock, t0, attempts] {
    std::lock_guard lk(attempts->mu);
    attempts->at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count());
    return Result<SystemLoad>(SystemLoad{100, 1});
  };
  std::string peers = R"([{"OurAS":1,"TheirAS":2,"OurIP":"127.0.0.1","TheirIP":"127.0.0.11"},
                          {"ouras":1,"theiras":3,"ourip":"127.0.0.1","theirip":"127.0.0.12"},
                          {"OurAS":1,"TheirAS":4,"OurIP":"127.0.0.1","TheirIP":"127.0.0.13","Extra":true}])";
  std::thread starter([&] { startUnpassiveBGPSessions(peers, nullptr, env); });

  // Each step: move to `to`, then wait until the tasks woken there sleep
  // again (their new deadlines) and `sleeping` tasks sleep in all.
  struct Step {
    int to;
    std::vector<int> newDeadlines;
    size_t sleeping;
  };
  ASSERT_TRUE(clock->waitForSleeperUntil(t0 + 300s));
  const Step steps[] = {
      {300, {310}, 1},            // the start's pause
      {310, {320}, 2},            // first loop starts; the start waits for the next peer
      {320, {380, 330}, 3},       // first attempt of loop 1; loop 2 starts
      {330, {390, 340}, 3},       // loop 2's first attempt; loop 3 starts; the start is done
      {340, {400}, 3},            // loop 3's first attempt
      {380, {440}, 3},            // loop 1 again a minute later
      {390, {450}, 3},
      {400, {460}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.to);
    clock->advance(t0 + std::chrono::seconds(s.to) - clock->now());
    for (int d : s.newDeadlines) ASSERT_TRUE(clock->waitForSleeperUntil(t0 + std::chrono::seconds(d)));
    ASSERT_TRUE(clock->waitForSleepers(s.sleeping));
  }
  starter.join();
  std::lock_guard lk(attempts->mu);
  EXPECT_EQ(attempts->at, (std::vector<int64_t>{320, 330, 340, 380, 390, 400}));
  EXPECT_EQ(log.count("Too overloaded to start unpassive sessions"), 6u);
}

class UnpassiveAttempt : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clock = clock_;
    env_.tmpDir = tmp_.path();
    env_.loadSource = [] { return Result<SystemLoad>(SystemLoad{0, 1}); };
  }
  testsupport::TempDir tmp_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RelayEnv env_;
  LogLines log_;
};

TEST_F(UnpassiveAttempt, LiveMarkerMeansAWorkerServesThePeer) {
  auto router = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(router);
  env_.bgpPort = (*router)->port();
  auto peer = loopbackPeer();
  int marker = liveMarker(tmp_.file(dedupeKey(peer)));

  unpassiveBGPSessionStart(peer, nullptr, env_);

  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(pendingConnection(**router)) << "the router was probed";
  ::close(marker);
}

TEST_F(UnpassiveAttempt, StaleMarkerIsRemovedAndAnUnreachableRouterEndsTheAttempt) {
  env_.bgpPort = refusedPort();
  auto peer = loopbackPeer();
  std::string key = dedupeKey(peer);
  const std::string probeLine =
      "Unpassive session appears to not work: (" +
      sysError(strprintf("dial tcp 127.0.0.1:%u", env_.bgpPort), ECONNREFUSED).message() +
      R"() main.UnpassiveSessionInfo{OurAS:0xfde8, TheirAS:0xfde9, OurIP:"127.0.0.1", TheirIP:"127.0.0.1"})";
  struct Case {
    const char* name;
    bool stale;
  };
  for (const Case& c : {Case{"no marker", false}, Case{"stale marker", true}}) {
    SCOPED_TRACE(c.name);
    LogLines log;
    if (c.stale) leaveStaleMarker(tmp_.file(key));

    unpassiveBGPSessionStart(peer, nullptr, env_);

    std::vector<std::string> want;
    if (c.stale)
      want.push_back("Removing " + key + " because it does not connect: " +
                     sysError("dial unix " + tmp_.file(key), ECONNREFUSED).message());
    want.push_back(probeLine);
    EXPECT_EQ(log.lines(), want);
    EXPECT_NE(::access(tmp_.file(key).c_str(), F_OK), 0) << "marker left behind";
  }
}

// The service's answer to the token request, and what the attempt does.
TEST_F(UnpassiveAttempt, ReachableRouterGetsAWorkerWithTheTokenInItsEnvironment) {
  struct Case {
    const char* name;
    int status;
    std::string token;
    std::string failure;  // the log line, or "" when a worker starts
  };
  const Case cases[] = {
      {"token", 200, "tok-123", ""},
      {"refused", 403, "no", "Could not fetch a relay token to fork and handle the connection: HTTP 403"},
      {"empty", 200, "", "Temp auth token provided was empty!"},
  };
  auto router = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(router);
  env_.bgpPort = (*router)->port();
  // The "agent executable" writes down how it was started.
  std::string script = tmp_.file("worker.sh");
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << tmp_.file("args") << "\nprintf '%s' \"$"
                        << kRelayTokenEnv << "\" > " << tmp_.file("token.tmp") << "\nmv " << tmp_.file("token.tmp")
                        << " " << tmp_.file("token") << "\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  env_.selfExe = script;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tmp_.file("token").c_str());
    LogLines log;
    FakeService service;
    auto peer = loopbackPeer();
    std::thread attempt([&] { unpassiveBGPSessionStart(peer, service.tunnel, env_); });

    auto stream = service.accept();
    ASSERT_TRUE(stream);
    std::string rest;
    std::string head = readHead(*stream, rest);
    EXPECT_TRUE(head.starts_with("GET /get-relay-token HTTP/1.1\r\n")) << head;
    EXPECT_EQ(headerValue(head, "host"), "blah");
    EXPECT_EQ(headerValue(head, "src-ip"), "127.0.0.1");
    EXPECT_EQ(headerValue(head, "dst-ip"), "127.0.0.1");
    EXPECT_EQ(headerValue(head, "peer-as"), "65001");
    ASSERT_TRUE(writeString(*stream, strprintf("HTTP/1.1 %d X\r\nContent-Length: %zu\r\n\r\n%s", c.status,
                                               c.token.size(), c.token.c_str())));

    // However the fork step ends, the attempt rests 10 seconds after it.
    ASSERT_TRUE(clock_->waitForSleeperUntil(clock_->now() + 10s));
    clock_->advance(10s);
    attempt.join();
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Attempting Fork to BGP **Active** Relay for 127.0.0.1 - 127.0.0.1");
    EXPECT_EQ(lines.back(), "Done Fork to BGP **Active** Relay for 127.0.0.1 - 127.0.0.1");
    if (!c.failure.empty()) {
      EXPECT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1], c.failure);
      continue;
    }
    for (const auto& l : lines) EXPECT_EQ(l.find(c.token), std::string::npos) << "token logged: " << l;
    std::string token;
    for (int i = 0; i < 500 && ::access(tmp_.file("token").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(10ms);
    std::ifstream(tmp_.file("token")) >> token;
    EXPECT_EQ(token, c.token);
    std::stringstream args;
    args << std::ifstream(tmp_.file("args")).rdbuf();
    EXPECT_EQ(args.str(), "-debug.fasterstart\n-bgp-unpassive-unpassiveid\n" + dedupeKey(peer) +
                              "\n-bgp-unpassive-target\n127.0.0.1|127.0.0.1|65000\n");
  }
  // The probes reached the router (one per case) and were closed at once.
  EXPECT_TRUE(pendingConnection(**router));
}

class UnpassiveWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clock = clock_;
    env_.tmpDir = tmp_.path();
    env_.exit = exits_.hook();
  }
  void TearDown() override {
    relayWorkerFlagUnpassiveID.clear();
    relayWorkerFlagUnpassiveTarget.clear();
  }
  testsupport::TempDir tmp_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RelayEnv env_;
  ExitRecorder exits_;
  LogLines log_;
};

TEST_F(UnpassiveWorker, EntryServesTheMarkerAndEndsOnABadTarget) {
  // The marker holds each caller for 333 ms on this clock.
  env_.clock = realClock();
  auto peer = loopbackPeer();
  const std::string bye = "Good bye, handleBeingAAgentRelayWorkerUnpassive / unpassiveBGPSessionConnect exited. ";
  struct Case {
    const char* target;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"127.0.0.1|127.0.0.1", {"bgp-unpassive-target is corrupt"}},
      {"a|b|c|d", {"bgp-unpassive-target is corrupt"}},
      {"not-an-ip|127.0.0.1|65000",
       {R"(Failed to BGP Unpassive dial bad src: main.UnpassiveSessionInfo{OurAS:0xfde8, TheirAS:0x0, OurIP:"not-an-ip", TheirIP:"127.0.0.1"})",
        bye + R"(main.UnpassiveSessionInfo{OurAS:0xfde8, TheirAS:0x0, OurIP:"not-an-ip", TheirIP:"127.0.0.1"})"}},
      {"not-an-ip|127.0.0.1|x",
       {R"(Failed to BGP Unpassive dial bad src: main.UnpassiveSessionInfo{OurAS:0x0, TheirAS:0x0, OurIP:"not-an-ip", TheirIP:"127.0.0.1"})",
        bye + R"(main.UnpassiveSessionInfo{OurAS:0x0, TheirAS:0x0, OurIP:"not-an-ip", TheirIP:"127.0.0.1"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    LogLines log;
    std::string marker = tmp_.file(dedupeKey(peer));
    ::unlink(marker.c_str());
    relayWorkerFlagUnpassiveID = dedupeKey(peer);
    relayWorkerFlagUnpassiveTarget = c.target;
    // Ends in the exit hook, where the task stays.
    std::thread([env = env_] { handleBeingAAgentRelayWorkerUnpassive(nullptr, env); }).detach();
    EXPECT_EQ(exits_.next(), 1);
    EXPECT_EQ(log.lines(), c.lines);

    // The marker is up (any user may connect), so the agent's next attempt
    // finds the worker alive and does nothing else.
    struct stat st{};
    // The socket appears at bind and gets its mode a moment later.
    for (int i = 0;
         i < 500 && (::stat(marker.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 0777) != 0777); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    LogLines attemptLog;
    RelayEnv agent;
    agent.clock = clock_;
    agent.tmpDir = tmp_.path();
    agent.bgpPort = refusedPort();
    unpassiveBGPSessionStart(peer, nullptr, agent);
    EXPECT_TRUE(attemptLog.lines().empty()) << ::testing::PrintToString(attemptLog.lines());
  }
}

TEST_F(UnpassiveWorker, DialRetriesWithGrowingPauses) {
  env_.bgpPort = refusedPort();
  auto peer = loopbackPeer();
  const TimePoint t0 = clock_->now();
  // Retries for ever: the task stays behind, asleep on this test's clock.
  std::thread([peer, env = env_] { unpassiveBGPSessionConnect(peer, nullptr, env); }).detach();

  const std::string failed =
      "Failed to BGP Unpassive dial: (" +
      sysError(strprintf("dial tcp 127.0.0.1:%u", env_.bgpPort), ECONNREFUSED).message() + ") " +
      unpassiveGoString(peer);
  std::vector<std::string> want;
  Duration pausedUntil{};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    pausedUntil += std::chrono::seconds(5 * attempt);
    ASSERT_TRUE(clock_->waitForSleeperUntil(t0 + pausedUntil));
    want.push_back(failed);
    want.push_back(strprintf("Failed to connect to 127.0.0.1 / try %d", attempt));
    EXPECT_EQ(log_.lines(), want);
    if (attempt < 3) clock_->advance(t0 + pausedUntil - clock_->now());
  }
}

TEST_F(UnpassiveWorker, RouterGetsOurOpenBeforeTheServiceHearsOfTheSession) {
  auto routerListener = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(routerListener);
  env_.bgpPort = (*routerListener)->port();
  FakeService service;
  auto peer = loopbackPeer();
  std::thread worker([&] { unpassiveBGPSessionConnect(peer, service.tunnel, env_); });

  auto stream = service.accept();
  ASSERT_TRUE(stream);
  std::string rest;
  std::string head = readHead(*stream, rest);
  EXPECT_TRUE(head.starts_with("GET /bgp-session-relay?hot-start HTTP/1.1\r\n")) << head;
  EXPECT_EQ(headerValue(head, "origin"), "http://blah/bgp-session-relay?hot-start");
  EXPECT_EQ(headerValue(head, "sec-websocket-version"), "13");

  // By the time the handshake arrives, the OPEN waits at the router.
  auto router = (*routerListener)->accept();
  ASSERT_TRUE(router);
  Bytes want;
  ASSERT_FALSE(makeOpenReply(peer.OurAS)->Write(want));
  ASSERT_EQ(want.size(), 61u);
  uint8_t peek[128];
  EXPECT_EQ(::recv((*router)->fd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 61);
  Bytes open(61);
  (*router)->setReadDeadline(realSoon());
  ASSERT_FALSE(readFull(**router, open));
  EXPECT_EQ(open, want);

  ASSERT_TRUE(writeString(*stream, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " +
                                       net::websocketAccept(headerValue(head, "sec-websocket-key")) + "\r\n\r\n"));
  auto ws = std::make_shared<net::WsConn>(stream, net::WsRole::Server, net::WsOpcode::Binary, rest);
  ws->setReadDeadline(realSoon());
  auto proxy = ws->readMessage(4096);
  ASSERT_TRUE(proxy);
  auto routerPort = splitHostPort((*router)->remoteAddr().address)->second;
  EXPECT_EQ(*proxy, strprintf("PROXY TCP4 127.0.0.1 127.0.0.1 %u %s\r\n", env_.bgpPort, routerPort.c_str()));

  ASSERT_TRUE(writeString(**router, "router's OPEN"));
  auto relayed = ws->readMessage(4096);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, "router's OPEN");
  ASSERT_TRUE(writeString(*ws, "service's answer"));
  char back[16];
  ASSERT_FALSE(readFull(**router, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back), 16)));
  EXPECT_EQ(std::string(back, 16), "service's answer");

  // The router hangs up: the relay ends, and 10 seconds later the worker.
  const TimePoint exitAt = clock_->now() + 10s;
  (*router)->close();
  worker.join();
  ASSERT_TRUE(clock_->waitForSleeperUntil(exitAt));
  clock_->advance(10s);
  EXPECT_EQ(exits_.next(), 1);
}

}  // namespace
}  // namespace qv::bgp
