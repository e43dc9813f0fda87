// The fork step of the listening agent and the worker that takes over the
// router's socket.
#include "bgp/worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "bgp/proxy_line.hpp"
#include "control/globals.hpp"
#include "relay_support.hpp"
#include "support/process.hpp"

namespace qv::bgp {
namespace {

using namespace testing;

// A relay token as the service would hand out; it must show up in no log.
constexpr const char* kSecretToken = "s3cr3t-relay-token-5d41402abc4b2a76";

// The value after "<key> " on its own line of a report.
std::string field(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  std::string line;
  // The space belongs to the prefix, so a key matches only as a whole first word: "pid" finds "pid
  // 4711" and yields "4711". The first matching line wins, and a missing key yields an empty
  // string.
  while (std::getline(in, line))
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

BgpSessionConfig knownPeer() {
  BgpSessionConfig s;
  s.TheirIP = "127.0.0.1";
  return s;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session table is global to the process. It is filled for each test and emptied again in
    // TearDown, so tests outside this fixture do not find the peer in it.
    knownRelaySessions.store(std::vector<BgpSessionConfig>{knownPeer()});
    env.tmpDir = dir.path();
    env.selfExe = QV_WORKER_HELPER;
    // The helper quits with status 3 before it writes anything if this variable is absent. With
    // this one alone it writes its report and ends; it relays only when QV_TEST_TUNNEL and a token
    // are given too.
    env.workerEnv = {"QV_TEST_DIR=" + dir.path()};
  }
  void TearDown() override {
    knownRelaySessions.store(std::vector<BgpSessionConfig>{});
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find(kSecretToken), std::string::npos) << l;
  }

  // Runs the fork step on a task, moving a manual clock past its first
  // second's wait.
  void forkWithManualClock(std::shared_ptr<SocketConn> agentSide, const TunnelSession& tunnel) {
    auto clock = std::make_shared<ManualClock>();
    env.clock = clock;
    // The deadline is taken before the task starts. The manual clock stands still until advanced,
    // so the task's one-second wait ends at exactly this point.
    const TimePoint settle = clock->now() + std::chrono::seconds(1);
    // The fork step sleeps on the manual clock and would block its caller, so it runs on a thread
    // of its own. The captures by reference stay valid because the thread is joined before this
    // function returns.
    std::thread fork([&, agentSide] { tryForkForBGPConnection(agentSide, tunnel, env); });
    // Advancing before the task sleeps would move its deadline too, and nothing would wake it. A
    // fork step that ends without sleeping leaves the clock alone, and the join still returns.
    if (clock->waitForSleeperUntil(settle, std::chrono::milliseconds(2000))) clock->advance(std::chrono::seconds(1));
    fork.join();
  }

  LogLines log_;
  TempDir dir;
  RelayEnv env;
  FakeService svc;
};

TEST(WorkerSocketPath, IsAHashOfTheTokenInAPrivateFolder) {
  TempDir dir;
  RelayEnv env;
  // The base folder ends in a slash here, while the expected path has a single one at the joint,
  // so both spellings of a folder must lead to the same path.
  env.tmpDir = dir.path() + "/";
  auto p = workerSocketPath(env, "abc");
  ASSERT_TRUE(p) << p.error().message();
  const std::string folder = dir.path() + "/quorvane-workers-" + std::to_string(::geteuid());
  // The file name is the token's hash in 64 hex digits. The path can therefore be derived by
  // whoever holds the token, yet does not reveal it in a directory listing.
  EXPECT_EQ(*p, folder + "/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link to a folder would fail the directory
  // check below.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The parent and the worker come to the same place.
  auto again = workerSocketPath(env, "abc");
  // This call meets the folder the first one left behind, which shows that an existing folder with
  // the right owner and mode is accepted.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
}

TEST(WorkerSocketPath, RefusesAFolderOthersCouldUse) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& folder, const std::string& base)> plant;
  };
  // Each plant occupies the folder's name before workerSocketPath runs and breaks one property.
  // The modes are set by a separate chmod because the umask cuts mkdir's mode: with umask 022,
  // 0777 would come out as 0755.
  const Case cases[] = {
      {"open to everyone", false, [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
       }},
      {"group may enter", false, [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0750);
       }},
      {"a link to a private folder", false, [](const std::string& f, const std::string& base) {
         ::mkdir((base + "/elsewhere").c_str(), 0700);
         // The link's target has mode 0700 and the right owner, so a check that followed links
         // would accept it. Only the link itself can cause the refusal.
         ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), f.c_str()), 0);
       }},
      {"owned by another user", true, [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user takes root, so an ordinary run passes over that case.
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir dir;
    RelayEnv env;
    env.tmpDir = dir.path();
    c.plant(dir.path() + "/quorvane-workers-" + std::to_string(::geteuid()), dir.path());
    auto p = workerSocketPath(env, "abc");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(errUnsafeWorkerFolder)) << p.error().message();
  }
}

TEST_F(WorkerTest, TokenRefusalsCloseTheConnectionWithoutAWorker) {
  struct Case {
    const char* name;
    bool peerKnown;
    int status;
    std::string body;
    std::string line;
    std::string encoding = "";
  };
  const Case cases[] = {
      {"peer not in the table", false, 200, kSecretToken, "Can't find a session for IP 127.0.0.1, rejected (tryFork)"},
      {"service refuses", true, 403, "", "Could not fetch a relay token to fork and handle the connection: HTTP 403"},
      {"empty token", true, 200, "", "Temp auth token provided was empty!"},
      {"body that cannot be read", true, 200, kSecretToken,
       "Could not read relay token to fork and handle the connection: ", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives a single case. Without clearing, the searches below could match the "Ending
    // Fork" or "Attempting Fork" line of an earlier one.
    log_.clear();
    if (!c.peerKnown) knownRelaySessions.store(std::vector<BgpSessionConfig>{});
    svc.answerTokenWith(c.status, c.body, c.encoding);
    size_t requestsBefore = svc.tokenRequests().size();
    auto tunnel = makeTunnel(svc);
    auto rp = makeRouter();
    ASSERT_TRUE(writeString(*rp.router, "OPEN"));
    // A known peer takes the fork step into its one-second wait, which needs the stepped clock. An
    // unknown peer is refused before that wait, so the call can run directly on this thread.
    if (c.peerKnown) {
      forkWithManualClock(rp.agent, tunnel.client);
    } else {
      tryForkForBGPConnection(rp.agent, tunnel.client, env);
    }
    int line = log_.find(c.line);
    EXPECT_GE(line, 0);
    if (c.peerKnown) {
      EXPECT_GT(log_.find("Ending Fork to BGP Relay for", line), line);
      EXPECT_EQ(svc.tokenRequests().size(), requestsBefore + 1);
    } else {
      // A negative index means the line is absent. Together with the unchanged request count it
      // shows that the table lookup comes before both the announcement and the token request.
      EXPECT_LT(log_.find("Attempting Fork"), 0);
      EXPECT_EQ(svc.tokenRequests().size(), requestsBefore);
    }
    EXPECT_TRUE(endsWithoutData(*rp.router));
    // The helper writes this report first thing, even without a tunnel, so its absence shows that
    // no worker ran.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/worker-report"));
    knownRelaySessions.store(std::vector<BgpSessionConfig>{knownPeer()});
  }
}

TEST_F(WorkerTest, UnstartableWorkerIsReportedOnStandardOutput) {
  svc.answerTokenWith(200, kSecretToken);
  env.selfExe = dir.path() + "/no-such-program";
  auto tunnel = makeTunnel(svc);
  auto rp = makeRouter();
  ASSERT_TRUE(writeString(*rp.router, "OPEN"));
  auto clock = std::make_shared<ManualClock>();
  env.clock = clock;
  ::testing::internal::CaptureStdout();
  const TimePoint start = clock->now();
  std::thread fork([&] { tryForkForBGPConnection(rp.agent, tunnel.client, env); });
  // The first second, then the hand-off's tries every 100 ms until it
  // gives up.
  ASSERT_TRUE(clock->waitForSleeperUntil(start + std::chrono::seconds(1)));
  clock->advance(std::chrono::seconds(1));
  // Stepping stops once the closing line is logged. The count is exact, so a change to the retry
  // interval or to the limit on tries shows up here.
  EXPECT_EQ(stepThroughHandoffTries(*clock, start + std::chrono::seconds(1),
                                    [&] { return log_.find("Ending Fork") >= 0; }),
            101);
  // The join comes before the captured output is fetched, so what the fork step printed up to its
  // end is included.
  fork.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no-such-program"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecretToken), std::string::npos);
  EXPECT_LT(log_.find("Failed to send socket"), 0);
  EXPECT_TRUE(endsWithoutData(*rp.router));
}

TEST_F(WorkerTest, WorkerGetsTheSocketAndRelaysThroughItsOwnTunnel) {
  svc.answerTokenWith(200, kSecretToken);
  auto tunnel = makeTunnel(svc);

  // The worker dials its tunnel to us; the fake service serves it too.
  auto tl = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(tl);
  std::shared_ptr<TCPListener> workerTunnels = std::move(*tl);
  env.workerEnv.push_back("QV_TEST_TUNNEL=" + workerTunnels->addr().str());
  std::thread acceptWorker([&] {
    auto c = workerTunnels->accept();
    if (c) svc.serve(mux::Session::server(*c));
  });

  auto rp = makeRouter();
  const std::string open = "OPEN-FROM-ROUTER";
  ASSERT_TRUE(writeString(*rp.router, open));
  // The addresses are copied now because the fork thread's capture below moves rp.agent away and
  // leaves it null.
  const std::string agentLocal = rp.agent->localAddr().str(), agentRemote = rp.agent->remoteAddr().str();
  const std::string proxy = proxyProtocolV1Line(rp.router->localAddr(), rp.router->remoteAddr());
  std::thread fork([&, agent = std::move(rp.agent)] { tryForkForBGPConnection(agent, tunnel.client, env); });

  // What the service heard from the parent.
  auto relay = svc.nextRelay();
  fork.join();
  acceptWorker.join();
  auto reqs = svc.tokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path(), "/get-relay-token");
  EXPECT_EQ(reqs[0].body, open);
  EXPECT_EQ(reqs[0].headers.get("src-ip"), "127.0.0.1");
  EXPECT_EQ(reqs[0].headers.get("dst-ip"), "127.0.0.1");
  EXPECT_FALSE(reqs[0].headers.has("Content-Type"));

  // And from the worker, over its own tunnel: the PROXY line, the bytes
  // the parent read, then the live stream both ways.
  ASSERT_TRUE(relay);
  auto& peer = *relay->peer;
  // The two initialisers run left to right, so m1 is the first message on the wire and m2 the
  // second. The PROXY line has to precede the router's bytes.
  auto m1 = peer.next(), m2 = peer.next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->payload, proxy);
  EXPECT_EQ(m2->payload, open);
  ASSERT_TRUE(writeString(*rp.router, "KEEPALIVE"));
  auto m3 = peer.next();
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->payload, "KEEPALIVE");
  peer.send(2, "UPDATE");
  EXPECT_EQ(readAtLeast(*rp.router, 6), "UPDATE");

  // How the worker was started: no token on its command line, the token in
  // its environment, in /tmp, with nothing but the standard streams once it
  // has mapped its counters page.
  std::string report = testsupport::readFile(dir.path() + "/worker-report");
  EXPECT_EQ(field(report, "args"), std::string(QV_WORKER_HELPER) + " -debug.fasterstart");
  EXPECT_EQ(field(report, "token"), "given");
  EXPECT_EQ(field(report, "counters"), "given");
  EXPECT_EQ(field(report, "cwd"), "/tmp");
  std::istringstream fds(field(report, "fds"));
  int extra = 0;
  for (int fd; fds >> fd;)
    if (fd > 2) ++extra;
  EXPECT_LE(extra, 1) << report;  // the listing's own handle
  int launch = log_.find("Launching a BGP relay worker: ");
  ASSERT_GE(launch, 0);
  EXPECT_NE(log_.lines()[launch].find("-debug.fasterstart"), std::string::npos);
  int attempting = log_.find("Attempting Fork to BGP Relay for " + agentLocal + " - " + agentRemote);
  EXPECT_GE(attempting, 0);
  EXPECT_GT(log_.find("Ending Fork to BGP Relay for " + agentLocal + " - " + agentRemote), launch);

  // The router's last words and its leaving: they reach the service, and so
  // does the websocket's close, before the worker ends; then it is reaped.
  ASSERT_TRUE(writeString(*rp.router, "NOTIFICATION"));
  rp.router->close();
  auto last = peer.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, "NOTIFICATION");
  auto bye = peer.next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->opcode, 8);
  pid_t pid = std::stoi(field(report, "pid"));
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, so ESRCH means the parent has reaped the worker. The loop allows about 10 s, 400
    // rounds of 25 ms.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone) << "worker " << pid << " still in the process table";

  std::string wlog = testsupport::readFile(dir.path() + "/worker-log");
  EXPECT_NE(wlog.find("Awaiting BGP Socket to relay onwards"), std::string::npos) << wlog;
  // The 16 bytes are the length of "OPEN-FROM-ROUTER", the data the parent had already read and
  // passed along with the socket.
  EXPECT_NE(wlog.find("Got socket, with 16 bytes, starting relay..."), std::string::npos) << wlog;
  EXPECT_NE(wlog.find("handleBGPConnection: remote(read)->infra failed: EOF (0 bytes in)"), std::string::npos) << wlog;
  EXPECT_NE(wlog.find("handleBGPConnection is done, Bye."), std::string::npos) << wlog;
  EXPECT_EQ(wlog.find(kSecretToken), std::string::npos);
  // The hand-off socket is gone.
  auto path = workerSocketPath(env, kSecretToken);
  ASSERT_TRUE(path);
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// A worker started on its own, with a tunnel to the fake service, that ends
// without relaying: the hand-off goes wrong or never comes.
TEST_F(WorkerTest, WorkerWithoutAProperHandOffExitsWithStatusOne) {
  struct Case {
    const char* name;
    bool fastWatchdog;
    int fdsSent;  // -1: send nothing
    std::string line;
  };
  const Case cases[] = {
      {"two descriptors", false, 2, "Failed to ReadFD invalid number of fds received"},
      {"no descriptor", false, 0, "Failed to ReadFD invalid number of cmsgs received"},
      {"nothing within 60 s", true, -1, "Awaiting BGP Socket to relay onwards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper opens its log for appending, so lines left by the previous case would otherwise
    // satisfy or spoil the searches below.
    std::filesystem::remove(dir.path() + "/worker-log");
    auto tl = TCPListener::listen("127.0.0.1:0");
    ASSERT_TRUE(tl);
    std::shared_ptr<TCPListener> tunnels = std::move(*tl);
    std::thread acceptWorker([&] {
      auto conn = tunnels->accept();
      if (conn) svc.serve(mux::Session::server(*conn));
    });
    // No fork step takes part here, so the test itself supplies the token that the helper expects
    // in its environment.
    std::vector<std::string> extra = {std::string(kRelayTokenEnv) + "=" + kSecretToken,
                                      "QV_TEST_TUNNEL=" + tunnels->addr().str()};
    if (c.fastWatchdog) extra.push_back("QV_TEST_FAST_WATCHDOG=1");
    auto w = startWorker(env, {QV_WORKER_HELPER}, extra);
    ASSERT_TRUE(w) << w.error().message();
    acceptWorker.join();

    auto path = workerSocketPath(env, kSecretToken);
    ASSERT_TRUE(path);
    if (c.fdsSent >= 0) {
      // The worker listens only after its tunnel is up.
      bool listening = false;
      for (int i = 0; i < 400 && !listening; ++i) {
        listening = std::filesystem::exists(*path);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      ASSERT_TRUE(listening);
      std::vector<int> fds;
      for (int i = 0; i < c.fdsSent; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_NO_FATAL_FAILURE(sendWithDescriptors(*path, "OPEN", fds));
      // Passing a descriptor over a unix socket gives the receiver its own duplicate, so the test
      // closes its copies once they are sent.
      for (int fd : fds) ::close(fd);
    }

    int status = -1;
    for (int i = 0; i < 800; ++i) {
      // startWorker makes this process the parent, so the test has to reap the worker itself.
      // WNOHANG keeps the wait bounded, at 800 rounds of 25 ms or about 20 s.
      pid_t r = ::waitpid(w->pid, &status, WNOHANG);
      if (r == w->pid) break;
      // If the worker never ends, status stays -1, which WIFEXITED does not take for a normal
      // exit, so the assertion below fails instead of reading a stale value.
      status = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string wlog = testsupport::readFile(dir.path() + "/worker-log");
    EXPECT_NE(wlog.find(c.line), std::string::npos) << wlog;
    EXPECT_EQ(wlog.find("Got socket"), std::string::npos) << wlog;
    EXPECT_EQ(wlog.find(kSecretToken), std::string::npos);
    // The worker has to remove its socket file on these failing exits too, including the one where
    // nobody ever connected.
    EXPECT_FALSE(std::filesystem::exists(*path));
  }
}

}  // namespace
}  // namespace qv::bgp
