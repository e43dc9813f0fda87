// The BGP relay end to end: the real lab agent and the whole stand-in of the
// service in one network namespace, the operator's router in another, joined
// by a veth pair (as the relay's end-to-end tests have them, with a load
// generator in place of BIRD). Every byte a router sends crosses the agent's
// listener, the fork step, a relay worker process and the worker's own
// tunnel before the stand-in's BGP speaker counts it.
//
//   BM_RelayGoodput      quorvane-bgp-flood pushes 200 MiB of 4 KiB UPDATEs
//                        through one relayed session: MB/s until the stand-in
//                        has them all, the CPU the agent and its worker spend
//                        per GB, the worker's resident set with its tunnel up.
//   BM_RelaySynToOpen    from the router's connect() to the stand-in's
//                        receipt of the router's OPEN, whole and without the
//                        fork step's fixed one-second wait, and the steps in
//                        between as the stand-in saw them.
//   BM_RelayWorkersSettled  three sessions with light steady traffic for
//                        20 s: the workers' resident sets once settled.
//   BM_Relay100Sessions  100 concurrent sessions from one router address
//                        (100 source ports), 1 MiB each: whether every byte
//                        arrives, and the resident set of the agent and its
//                        100 workers; then whether each router's closing
//                        NOTIFICATION reached the service. The agent runs
//                        with the lab's faster set-up pace
//                        (QUORVANE_LAB_SETUP_RATE, 10 per second here);
//                        production sets up one session every two seconds.
//
// Every figure is the median of the benchmark's iterations (every run's
// figures go to standard error). The agents run with the lab's
// QUORVANE_LAB_CPUS=64: the listener's overload check would refuse routers
// whenever the shared machine's load average is high.
// QV_BENCH_VERBOSE=1 adds progress lines and the worker's resident set per
// mapping.
//
// Needs root for the namespaces; without it every benchmark reports why and
// is skipped.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bgp/bgp_open.hpp"
#include "control/bgp_sessions.hpp"
#include "core/log.hpp"
#include "core/tcp.hpp"
#include "standin/bgp_speaker.hpp"
#include "standin/lab.hpp"
#include "standin/session_push.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

#ifndef QV_AGENT_LAB_PATH
#error "QV_AGENT_LAB_PATH must name the lab program"
#endif
#ifndef QV_BGP_FLOOD_PATH
#error "QV_BGP_FLOOD_PATH must name the load generator"
#endif

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using qv::testsupport::NetnsPair;

constexpr uint32_t kServiceAS = 65000;
constexpr uint32_t kRouterAS = 65001;
constexpr uint16_t kRouterHold = 240;
constexpr size_t kUpdateSize = 4096;
const std::string kAgentUUID = "5b0e1d2c-3a49-4857-8665-94a3b2c1d0ef";
const std::string kAgentToken = "bench-relay-token";
// The production set-up pace: one relayed session every two seconds.
constexpr auto kSetupInterval = 2200ms;
// The fork step waits this long for the router's OPEN before reading it.
constexpr double kForkWaitMs = 1000;

std::string g_setupError;
// QV_BENCH_VERBOSE=1: progress lines on standard error.
const bool g_verbose = std::getenv("QV_BENCH_VERBOSE") != nullptr;
std::unique_ptr<qv::testsupport::TempDir> g_dir;
std::unique_ptr<NetnsPair> g_pair;
std::unique_ptr<qv::standin::Lab> g_lab;
// When the listener last let a connection through (the set-up limiter).
Steady::time_point g_lastSetup;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

template <class P>
bool eventually(P pred, Steady::duration limit, Steady::duration step = 50ms) {
  auto until = Steady::now() + limit;
  while (Steady::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each benchmark repeats its measurement as iterations and reports the
// median of every figure (the library's own repetitions would report means
// and restart the whole set-up).
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Figures {
  std::map<std::string, std::vector<double>> runs;
  void add(const std::string& name, double v) { runs[name].push_back(v); }
  // Medians as counters; every run's figures on standard error.
  void report(benchmark::State& state, const char* what) const {
    for (const auto& [name, v] : runs) {
      state.counters[name] = median(v);
      std::string line;
      for (double x : v) line += " " + std::to_string(x).substr(0, std::to_string(x).find('.') + 3);
      std::fprintf(stderr, "%s %s:%s\n", what, name.c_str(), line.c_str());
    }
  }
};

// --- /proc figures -----------------------------------------------------------

// Fields of /proc/<pid>/stat after the command name: [0] is the state
// (field 3), so field n is at n - 3.
std::vector<std::string> statFields(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// CPU seconds of a process; with `children`, also of its reaped children.
double cpuSeconds(pid_t pid, bool children) {
  auto f = statFields(pid);
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[14 - 3]) + std::stod(f[15 - 3]);
  if (children) ticks += std::stod(f[16 - 3]) + std::stod(f[17 - 3]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Field:  <n> kB" line of /proc/<pid>/<file>; -1 when absent.
long kiB(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}
double rssMB(pid_t pid) { return static_cast<double>(kiB(pid, "status", "VmRSS")) / 1024.0; }
double pssMB(pid_t pid) { return static_cast<double>(kiB(pid, "smaps_rollup", "Pss")) / 1024.0; }

// The living (not zombie) children of a process: the agent's relay workers.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    auto f = statFields(static_cast<pid_t>(pid));
    if (f.size() > 1 && f[0] != "Z" && std::atol(f[1].c_str()) == parent) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Context switches of every task of a process so far.
double contextSwitches(pid_t pid) {
  double n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atof(line.c_str() + line.find(':') + 1);
  }
  closedir(d);
  return n;
}

// Where a resident set lies: kB of Rss per mapped file ("[anon]" for the
// rest), largest first.
std::vector<std::pair<long, std::string>> rssByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream f(line);
      std::string range, perms, off, dev, inode, path;
      f >> range >> perms >> off >> dev >> inode >> path;
      current = (path.empty() ? "[anon]" : path) + " " + perms;
    } else if (line.rfind("Rss:", 0) == 0) {
      by[current] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (auto& [k, v] : by)
    if (v > 0) out.emplace_back(v, k);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// --- the agent ---------------------------------------------------------------

struct Agent {
  std::unique_ptr<qv::testsupport::ChildProcess> proc;
  std::string out, err;

  pid_t pid() const { return proc ? proc->pid() : -1; }
  size_t listening() const { return countOf(readFile(err) + readFile(out), "Listening for bgp sessions to relay..."); }
  size_t overloaded() const { return countOf(readFile(err) + readFile(out), "Too overloaded to accept sessions"); }

  ~Agent() {
    // Its workers first: they would outlive it.
    if (pid() > 0)
      for (pid_t w : childrenOf(pid())) ::kill(w, SIGKILL);
    proc.reset();
  }
};

std::unique_ptr<Agent> g_agent;
std::string g_agentKind;  // "" or the set-up rate the running agent has

// Starts the lab agent in the agent's namespace (stopping one of another
// kind first), waits for its tunnel, and pushes the session table: one
// session for the router's address, no MD5 password.
qv::Error ensureAgent(const std::string& setupRate) {
  if (g_agent && g_agentKind == setupRate && alive(g_agent->pid())) return {};
  g_agent.reset();
  auto a = std::make_unique<Agent>();
  const std::string tag = setupRate.empty() ? "prod" : "rate" + setupRate;
  a->out = g_dir->file("agent-" + tag + ".out");
  a->err = g_dir->file("agent-" + tag + ".err");
  std::vector<std::string> env{
      "HOME=" + g_dir->path(),
      "XDG_CONFIG_HOME=" + g_dir->file("config"),
      "SSL_CERT_FILE=" + g_lab->caFile(),
      "QUORVANE_AUTH=" + kAgentUUID + ":" + kAgentToken,
      "QUORVANE_LAB_HANDOFF_SOCKET=" + g_dir->file("handoff.sock"),
      "QUORVANE_LAB_PATH_ROOT=" + g_dir->path(),
      "PATH=/usr/bin:/bin",
      // The machine's load average counts whatever else runs on it: the
      // listener's overload check would refuse every router on a busy one.
      "QUORVANE_LAB_CPUS=64",
  };
  if (!setupRate.empty()) env.push_back("QUORVANE_LAB_SETUP_RATE=" + setupRate);
  auto p = g_pair->runIn(g_pair->nsA(), [&] {
    return std::make_unique<qv::testsupport::ChildProcess>(QV_AGENT_LAB_PATH, std::vector<std::string>{"-background"},
                                                           env, a->out, a->err);
  });
  if (!p) return qv::sysError("enter the agent's namespace", EPERM);
  a->proc = std::move(*p);
  if (!eventually([&] { return readFile(a->out).find("[DONE]") != std::string::npos; }, 60s))
    return qv::sysError("the lab agent did not connect", ETIMEDOUT);
  if (!eventually([&] { return g_lab->tunnel().connected(); }, 10s))
    return qv::sysError("the stand-in has no agent tunnel", ETIMEDOUT);
  const size_t before = a->listening();

  qv::BgpSessionConfig s;
  s.UUID = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  s.OurASN = kServiceAS;
  s.TheirASN = kRouterAS;
  s.OurIP = g_pair->aIPv4();
  s.TheirIP = g_pair->bIPv4();
  s.Desc = "benchmark router";
  auto r = qv::standin::pushBGPSessions(g_lab->tunnel(), {s}, /*gzip=*/true);
  if (!r) return r.error();
  if (r->status != 200) return qv::sysError("session push answered " + std::to_string(r->status), EPROTO);
  // The listener starts again with the new table.
  if (!eventually([&] { return a->listening() > before; }, 10s))
    return qv::sysError("the agent's BGP listener did not start", ETIMEDOUT);
  std::this_thread::sleep_for(300ms);
  g_agent = std::move(a);
  g_agentKind = setupRate;
  // The old listener's last look at its own port (127.0.0.1) reaches the
  // new one and takes the set-up limiter's token.
  g_lastSetup = Steady::now();
  return {};
}

// A failure's text with the end of the agent's log (what it said about the
// connection).
std::string agentLogTail(const std::string& what) {
  std::string log = g_agent ? readFile(g_agent->err) : "";
  if (log.size() > 1500) log = "..." + log.substr(log.size() - 1500);
  return what + "; the agent's log ends:\n" + log;
}

bool ensure(benchmark::State& state, const std::string& setupRate = "") {
  if (!g_setupError.empty()) {
    state.SkipWithError(g_setupError.c_str());
    return false;
  }
  if (auto e = ensureAgent(setupRate)) {
    state.SkipWithError(("agent: " + e.message()).c_str());
    if (g_agent) std::fprintf(stderr, "%s\n", readFile(g_agent->err).c_str());
    g_agent.reset();
    return false;
  }
  return true;
}

// Waits until the production set-up limiter has a token again.
void awaitSetupToken() {
  auto next = g_lastSetup + kSetupInterval;
  if (Steady::now() < next) std::this_thread::sleep_until(next);
}

// --- router side -------------------------------------------------------------

qv::Bytes routerOpen() {
  auto open = qv::bgp::CraftOpenMessage(kRouterAS, kRouterHold, {10, 255, 0, 1}, {{1, 1}, {2, 1}}, true, {});
  auto bytes = qv::bgp::serialize(*open);
  return *bytes;
}

qv::Bytes cease() {
  qv::Bytes m;
  qv::bgp::WriteBGPHeader(qv::bgp::kMsgNotification, 2, m);
  m.insert(m.end(), {6, 2});
  return m;
}

// `count` UPDATEs of exactly kUpdateSize bytes, each announcing distinct
// /24s counted up from `next`.
qv::Bytes updates(size_t count, uint32_t& next) {
  const qv::Bytes attrs = {0x40, 1, 1, 0,                                   // ORIGIN IGP
                           0x40, 2, 6, 2, 1, 0, 0, 0xfd, 0xe9,              // AS_PATH 65001
                           0x40, 3, 4, 192, 0, 2, 1};                       // NEXT_HOP
  qv::Bytes out;
  for (size_t i = 0; i < count; ++i) {
    qv::Bytes body = {0, 0, 0, static_cast<uint8_t>(attrs.size())};
    body.insert(body.end(), attrs.begin(), attrs.end());
    size_t room = kUpdateSize - qv::bgp::kHeaderLen - body.size();
    while (room >= 4) {
      uint32_t p = 0x01000000u + ((next++ & 0x3fffff) << 8);
      body.insert(body.end(), {24, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
                               static_cast<uint8_t>(p >> 8)});
      room -= 4;
    }
    // 1 to 3 bytes left: a /0, /8 or /16 makes the size exact.
    if (room > 0) {
      static const uint8_t lens[] = {0, 8, 16};
      body.push_back(lens[room - 1]);
      for (size_t k = 1; k < room; ++k) body.push_back(static_cast<uint8_t>(10 + k));
    }
    qv::bgp::WriteBGPHeader(qv::bgp::kMsgUpdate, static_cast<uint16_t>(body.size()), out);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Reads until the peer's OPEN and KEEPALIVE are in. False when the
// connection ends first (the agent refused it) or the deadline passes.
bool awaitPeerOpen(qv::SocketConn& c, Steady::time_point deadline) {
  (void)c.setReadDeadline(deadline);
  qv::standin::BGPReassembler in;
  bool open = false, keepalive = false;
  std::vector<uint8_t> buf(4096);
  while (!(open && keepalive)) {
    auto n = c.read(buf);
    if (!n) return false;
    in.feed(std::span<const uint8_t>(buf.data(), *n));
    for (;;) {
      auto m = in.next();
      if (!m) return false;
      if (!*m) break;
      open = open || (**m)[18] == qv::bgp::kMsgOpen;
      keepalive = keepalive || (**m)[18] == qv::bgp::kMsgKeepalive;
      if ((**m)[18] == qv::bgp::kMsgNotification) return false;
    }
  }
  (void)c.setReadDeadline(qv::kNoDeadline);
  return true;
}

// The router port of a PROXY line "PROXY TCP4 <router> <agent> <port> 179".
int proxyRouterPort(const std::string& line) {
  std::istringstream in(line);
  std::string w[6];
  for (auto& x : w) in >> x;
  return std::atoi(w[4].c_str());
}

// A child process with standard output and error on a pipe read here.
struct Piped {
  pid_t pid = -1;
  int fd = -1;
  int in = -1;  // the child's standard input
  std::string seen;

  // Started from a thread inside `ns`, so the child lives there.
  static std::unique_ptr<Piped> start(const std::string& ns, const std::vector<std::string>& argv) {
    auto p = std::make_unique<Piped>();
    bool ok = g_pair->runIn(ns, [&] {
      int fds[2], ins[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      if (pipe2(ins, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
      }
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, ins[0], 0);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      int rc = posix_spawn(&p->pid, argv[0].c_str(), &fa, nullptr, args.data(), envp);
      posix_spawn_file_actions_destroy(&fa);
      close(fds[1]);
      close(ins[0]);
      if (rc != 0) {
        close(fds[0]);
        close(ins[1]);
        p->pid = -1;
        return;
      }
      p->fd = fds[0];
      p->in = ins[1];
    });
    if (!ok || p->pid < 0) return nullptr;
    return p;
  }
  // Reads until `text` shows or the output ends; false then.
  bool waitFor(const std::string& text, Steady::duration limit) {
    auto end = Steady::now() + limit;
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
      if (left <= 0) return false;
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends its standard input; the exit status, waiting at most `limit`
  // (then killed).
  int finish(Steady::duration limit) {
    if (in >= 0) close(in);
    in = -1;
    waitFor("\x01never", limit);
    int status = -1;
    if (waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return status;
  }
  ~Piped() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
    if (in >= 0) close(in);
  }
};

// --- 1. goodput of one session -----------------------------------------------

void BM_RelayGoodput(benchmark::State& state) {
  if (!ensure(state)) return;
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  Figures fig;
  for (auto _ : state) {
    awaitSetupToken();
    const pid_t agent = g_agent->pid();
    const size_t relaysBefore = g_lab->tunnel().bgpRelayProgress().size();
    auto workersBefore = childrenOf(agent);
    auto flood = Piped::start(g_pair->nsB(), {QV_BGP_FLOOD_PATH, "--target=" + g_pair->aIPv4(),
                                              "--source=" + g_pair->bIPv4(), "--mb=" + std::to_string(mib),
                                              "--update-size=" + std::to_string(kUpdateSize),
                                              "--hold=" + std::to_string(kRouterHold), "--timeout=30",
                                              // Up until every byte is counted: the relay worker
                                              // may lose what it has not passed on when the
                                              // router closes.
                                              "--linger=120"});
    if (!flood) {
      state.SkipWithError("cannot start quorvane-bgp-flood");
      return;
    }
    g_lastSetup = Steady::now();
    if (!flood->waitFor("session up", 30s)) {
      state.SkipWithError(agentLogTail("no relayed session: " + flood->seen).c_str());
      return;
    }
    const auto t0 = Steady::now();
    // The worker is the agent's new child; its tunnel is up, the data is
    // about to flow.
    pid_t worker = -1;
    for (pid_t c : childrenOf(agent))
      if (std::find(workersBefore.begin(), workersBefore.end(), c) == workersBefore.end()) worker = c;
    if (worker < 0) {
      state.SkipWithError("no relay worker among the agent's children");
      return;
    }
    const double cpu0 = cpuSeconds(agent, true) + cpuSeconds(worker, false);
    const double agentCpu0 = cpuSeconds(agent, false);
    const double switches0 = contextSwitches(worker);
    const double up = rssMB(worker);
    const double anon = static_cast<double>(kiB(worker, "status", "RssAnon")) / 1024.0;
    fig.add("worker_file_MB", static_cast<double>(kiB(worker, "status", "RssFile")) / 1024.0);
    fig.add("worker_pss_MB", pssMB(worker));
    if (g_verbose)
      for (const auto& [kb, what] : rssByMapping(worker)) std::fprintf(stderr, "worker rss: %6ld kB %s\n", kb, what.c_str());
    double peak = up;

    // Everything the router sends before its NOTIFICATION: OPEN, KEEPALIVE,
    // the UPDATEs.
    uint64_t want = 0;
    qv::standin::BgpRelayProgress rec;
    auto nextNote = t0 + 1s;
    bool done = eventually(
        [&] {
          auto list = g_lab->tunnel().bgpRelayProgress();
          if (list.size() <= relaysBefore) return false;
          rec = list[relaysBefore];
          want = rec.routerOpenLen + qv::bgp::kHeaderLen + (mib << 20);
          peak = std::max(peak, rssMB(worker));
          if (g_verbose && Steady::now() >= nextNote) {
            std::fprintf(stderr, "goodput: %.1f s, %llu bytes at the stand-in\n",
                         std::chrono::duration<double>(Steady::now() - t0).count(),
                         static_cast<unsigned long long>(rec.bytesIn));
            nextNote += 1s;
          }
          return rec.routerOpenLen > 0 && rec.bytesIn >= want;
        },
        120s, 10ms);
    if (!done) {
      flood->finish(5s);
      state.SkipWithError(agentLogTail("the stand-in got " + std::to_string(rec.bytesIn) + " of " +
                                       std::to_string(want) + " bytes (its relay " +
                                       (rec.open ? "still open" : "closed") + "); generator: " + flood->seen)
                              .c_str());
      return;
    }
    const double s = std::chrono::duration<double>(rec.lastDataAt - t0).count();
    // The worker's tasks hand every chunk on to each other.
    const double switches = contextSwitches(worker) - switches0;
    state.SetIterationTime(s);
    flood->finish(30s);
    if (auto end = flood->seen.find(" MB/s"); end != std::string::npos) {
      auto line = flood->seen.substr(0, end);
      fig.add("router_write_MB_per_s", std::atof(line.substr(line.rfind(' ') + 1).c_str()));
    }
    // The worker ends with the session; once the agent has reaped it, its
    // CPU time is in the agent's children's figures.
    if (!eventually([&] { return !alive(worker); }, 15s)) {
      state.SkipWithError("the relay worker did not end with its session");
      return;
    }
    const double gb = static_cast<double>(want) / 1e9;
    fig.add("MB_per_s", gb * 1e3 / s);
    fig.add("cpu_s_per_GB", (cpuSeconds(agent, true) - cpu0) / gb);
    fig.add("agent_cpu_s_per_GB", (cpuSeconds(agent, false) - agentCpu0) / gb);
    fig.add("worker_switches_per_MB", switches / (gb * 1e3));
    fig.add("worker_rss_MB", up);
    fig.add("worker_anon_MB", anon);
    fig.add("worker_peak_MB", peak);
  }
  fig.report(state, "goodput");
}
BENCHMARK(BM_RelayGoodput)->Arg(200)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 2. router SYN to the service's receipt of the OPEN ----------------------

// The newest record of a kind since `since`.
std::optional<qv::standin::TunnelRecord> recordSince(const std::string& kind, Steady::time_point since,
                                                     const std::string& body = "") {
  std::optional<qv::standin::TunnelRecord> out;
  for (auto& r : g_lab->tunnel().records())
    if (r.kind == kind && r.at >= since && (body.empty() || r.body == body)) out = r;
  return out;
}

void BM_RelaySynToOpen(benchmark::State& state) {
  if (!ensure(state)) return;
  const qv::Bytes open = routerOpen();
  Figures fig;
  for (auto _ : state) {
    size_t relaysBefore = 0;
    Steady::time_point t0;
    std::shared_ptr<qv::SocketConn> c;
    // A connection the listener refuses is closed at once: again, once the
    // limiter has a token.
    for (int attempt = 0; attempt < 3 && !c; ++attempt) {
      awaitSetupToken();
      relaysBefore = g_lab->tunnel().bgpRelayProgress().size();
      auto conn = g_pair->runIn(g_pair->nsB(), [&] {
        t0 = Steady::now();
        return qv::dialTCP(g_pair->aIPv4() + ":179", qv::Context::withTimeout(qv::Context::background(), 10s),
                           g_pair->bIPv4());
      });
      g_lastSetup = Steady::now();
      if (!conn || !*conn) {
        state.SkipWithError("cannot connect to the agent");
        return;
      }
      // The stand-in answers after it has the OPEN.
      if (!qv::writeAll(***conn, open) && awaitPeerOpen(***conn, Steady::now() + 30s)) c = **conn;
    }
    if (!c) {
      state.SkipWithError(agentLogTail("the relayed session did not come up").c_str());
      return;
    }
    auto list = g_lab->tunnel().bgpRelayProgress();
    if (list.size() <= relaysBefore) {
      state.SkipWithError("no relay record");
      return;
    }
    const auto at = list[relaysBefore].firstDataAt;
    const double t = ms(at - t0);
    state.SetIterationTime(t / 1e3);
    fig.add("syn_to_open_ms", t);
    fig.add("without_fork_wait_ms", t - kForkWaitMs);
    // The steps as the stand-in saw them, from the router's connect().
    if (auto r = recordSince("relay-token", t0)) fig.add("token_request_ms", ms(r->at - t0));
    if (auto r = recordSince("auth", t0, "relay")) fig.add("worker_auth_ms", ms(r->at - t0));
    if (auto r = recordSince("bgp-relay", t0)) fig.add("relay_ws_ms", ms(r->at - t0));
    (void)qv::writeAll(*c, cease());
    (void)c->close();
    // The session is over before the next one starts.
    eventually(
        [&] {
          auto l = g_lab->tunnel().bgpRelayProgress();
          return l.size() > relaysBefore && !l[relaysBefore].open;
        },
        10s);
  }
  fig.report(state, "syn-to-open");
}
BENCHMARK(BM_RelaySynToOpen)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 3. a hundred concurrent sessions -----------------------------------------

struct RouterSession {
  std::shared_ptr<qv::SocketConn> conn;
  int port = 0;
  int attempts = 0;
  bool up = false, sent = false;
  Steady::time_point upAt;
  // Bytes written after the router's OPEN (the service should count the
  // OPEN plus these).
  std::atomic<uint64_t> bytesAfterOpen{0};
};

// Many routers' sessions from one router address (many source ports), each
// on a task of its own inside the router's namespace: connect, OPEN, wait
// for the service's OPEN (a connection the listener refuses is closed at
// once: try again a moment later), then `first` bytes of UPDATEs, then stay
// up until told to stop, with a KEEPALIVE every 20 s and, when `steadyEvery`
// is set, one more UPDATE that often while not paused.
struct RouterFleet {
  int sessions = 0;
  double rate = 1;  // connects per second
  uint64_t first = 0;
  Steady::duration steadyEvery{0};

  std::vector<RouterSession> rs;
  std::atomic<bool> stop{false}, paused{false};
  std::mutex mu;
  std::vector<std::thread> tasks;
  Steady::time_point start, setupDeadline;

  RouterFleet(int n, double r, uint64_t firstBytes, Steady::duration every = Steady::duration{0})
      : sessions(n), rate(r), first(firstBytes), steadyEvery(every), rs(static_cast<size_t>(n)) {}
  ~RouterFleet() { finish(); }

  void launch() {
    const qv::Bytes open = routerOpen();
    const qv::Bytes keepalive = qv::standin::keepaliveMessage();
    start = Steady::now();
    setupDeadline = start + std::chrono::seconds(static_cast<int>(sessions / rate) + 90);
    std::thread launcher([&] {
      if (qv::testsupport::enterNetns(g_pair->nsB())) return;
      for (int i = 0; i < sessions; ++i) {
        tasks.emplace_back([this, i, open, keepalive] { run(rs[static_cast<size_t>(i)], i, open, keepalive); });
        // Spread the connects at about the listener's pace.
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / rate));
      }
    });
    launcher.join();
  }

  void run(RouterSession& s, int i, const qv::Bytes& open, const qv::Bytes& keepalive) {
    uint32_t prefix = static_cast<uint32_t>(i) << 12;
    while (!stop && Steady::now() < setupDeadline) {
      ++s.attempts;
      auto c = qv::dialTCP(g_pair->aIPv4() + ":179", qv::Context::withTimeout(qv::Context::background(), 10s),
                           g_pair->bIPv4());
      if (c && !qv::writeAll(**c, open) && awaitPeerOpen(**c, Steady::now() + 60s)) {
        std::lock_guard lk(mu);
        s.conn = *c;
        const std::string local = s.conn->localAddr().address;
        s.port = std::atoi(local.c_str() + local.rfind(':') + 1);
        s.up = true;
        s.upAt = Steady::now();
        break;
      }
      if (c) (void)(*c)->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + 37 * (i % 20)));
    }
    if (!s.up) return;
    auto send = [&](const qv::Bytes& b) {
      if (qv::writeAll(*s.conn, b)) return false;
      s.bytesAfterOpen += b.size();
      return true;
    };
    qv::Bytes data = keepalive;
    auto u = updates(first / kUpdateSize, prefix);
    data.insert(data.end(), u.begin(), u.end());
    if (!send(data)) return;
    s.sent = true;
    // Drain what the service sends.
    std::vector<uint8_t> buf(4096);
    auto nextKA = Steady::now() + 20s;
    auto nextUpdate = Steady::now() + steadyEvery;
    while (!stop) {
      auto wake = std::min(nextKA, Steady::now() + 200ms);
      if (steadyEvery.count() > 0) wake = std::min(wake, nextUpdate);
      (void)s.conn->setReadDeadline(wake);
      auto n = s.conn->read(buf);
      if (!n && !n.error().is(qv::ErrTimeout)) break;
      if (Steady::now() >= nextKA) {
        if (!send(keepalive)) break;
        nextKA = Steady::now() + 20s;
      }
      if (steadyEvery.count() > 0 && Steady::now() >= nextUpdate) {
        if (!paused && !send(updates(1, prefix))) break;
        nextUpdate += steadyEvery;
      }
    }
    (void)qv::writeAll(*s.conn, cease());
    (void)s.conn->close();
  }

  int countSent() {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(rs.begin(), rs.end(), [](auto& s) { return s.sent; }));
  }

  // Router source port -> bytes written after the OPEN, for the sessions up.
  std::map<int, uint64_t> portsUp() {
    std::lock_guard lk(mu);
    std::map<int, uint64_t> out;
    for (auto& s : rs)
      if (s.up) out[s.port] = s.bytesAfterOpen.load();
    return out;
  }

  // How many sessions the service has whole: every byte written so far.
  int wholeAtService() {
    auto want = portsUp();
    int whole = 0;
    for (const auto& r : g_lab->tunnel().bgpRelayProgress()) {
      auto it = want.find(proxyRouterPort(r.proxyLine));
      if (it == want.end() || r.routerOpenLen == 0) continue;
      if (r.bytesIn >= r.routerOpenLen + it->second) ++whole;
    }
    return whole;
  }

  void finish() {
    stop = true;
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }
};

void BM_Relay100Sessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  const uint64_t perSession = 1u << 20;
  if (!ensure(state, std::to_string(state.range(1)))) return;
  const pid_t agent = g_agent->pid();
  const size_t overloadedBefore = g_agent->overloaded();

  for (auto _ : state) {
    RouterFleet fleet(sessions, rate, perSession);
    fleet.launch();
    const auto start = fleet.start;
    eventually([&] { return fleet.countSent() == sessions; }, fleet.setupDeadline - Steady::now(), 100ms);
    const auto allUp = Steady::now();
    std::set<int> ports;
    Steady::time_point lastUp = start;
    int attempts = 0;
    {
      std::lock_guard lk(fleet.mu);
      for (auto& s : fleet.rs) {
        if (s.up) ports.insert(s.port), lastUp = std::max(lastUp, s.upAt);
        attempts += s.attempts;
      }
    }
    // Every byte of every session at the stand-in.
    eventually([&] { return fleet.wholeAtService() == sessions; }, 60s, 100ms);
    const int whole = fleet.wholeAtService();
    const auto allIn = Steady::now();

    // The resident sets with every session up.
    auto workers = childrenOf(agent);
    double workerRSS = 0, workerPSS = 0, workerMax = 0, workerAnon = 0;
    for (pid_t w : workers) {
      double r = rssMB(w);
      workerAnon += static_cast<double>(kiB(w, "status", "RssAnon")) / 1024.0;
      workerRSS += r;
      workerMax = std::max(workerMax, r);
      workerPSS += pssMB(w);
    }
    const double agentRSS = rssMB(agent), agentPSS = pssMB(agent);

    fleet.finish();
    // The workers end with their sessions. Did the routers' NOTIFICATIONs
    // reach the service, and did its side of each relay close?
    eventually([&] { return childrenOf(agent).empty(); }, 30s, 200ms);
    int closed = 0, ceases = 0;
    eventually(
        [&] {
          closed = ceases = 0;
          for (const auto& r : g_lab->tunnel().bgpRelayProgress()) {
            if (!ports.contains(proxyRouterPort(r.proxyLine))) continue;
            closed += r.open ? 0 : 1;
            ceases += r.bytesIn >= r.routerOpenLen + 2 * qv::bgp::kHeaderLen + perSession + 2 ? 1 : 0;
          }
          return closed == static_cast<int>(ports.size());
        },
        10s, 200ms);

    state.SetIterationTime(std::chrono::duration<double>(allIn - start).count());
    state.counters["sessions_up"] = static_cast<double>(ports.size());
    state.counters["sessions_whole"] = whole;
    state.counters["connect_attempts"] = attempts;
    state.counters["setup_s"] = std::chrono::duration<double>(lastUp - start).count();
    state.counters["data_after_setup_s"] = std::chrono::duration<double>(allIn - allUp).count();
    state.counters["workers"] = static_cast<double>(workers.size());
    state.counters["agent_rss_MB"] = agentRSS;
    state.counters["workers_rss_MB"] = workerRSS;
    state.counters["total_rss_MB"] = agentRSS + workerRSS;
    state.counters["total_pss_MB"] = agentPSS + workerPSS;
    state.counters["workers_anon_MB"] = workerAnon;
    state.counters["worker_rss_avg_MB"] = workers.empty() ? 0 : workerRSS / static_cast<double>(workers.size());
    state.counters["worker_rss_max_MB"] = workerMax;
    state.counters["closed_at_service"] = closed;
    state.counters["notifications_at_service"] = ceases;
    state.counters["overload_refusals"] = static_cast<double>(g_agent->overloaded() - overloadedBefore);
    if (whole != sessions) {
      std::string msg = "only " + std::to_string(whole) + " of " + std::to_string(sessions) +
                        " sessions delivered every byte (" + std::to_string(ports.size()) + " came up)";
      state.SkipWithError(msg.c_str());
    }
  }
}
BENCHMARK(BM_Relay100Sessions)->Args({100, 10})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 4. the soak (make soak) ---------------------------------------------------

// Set when the soak saw lost bytes or memory that kept growing; the
// program's exit status says so.
bool g_soakFailed = false;

struct SoakSample {
  double at_s, agentRSS, workersRSS, workerMax;
  size_t workers;
  uint64_t lag;  // bytes the routers wrote that the service does not have yet
};

// `sessions` relayed sessions held for `seconds` with steady traffic (one
// 4 KiB UPDATE per session per second after 64 KiB at the start). The
// agent's and workers' resident sets are sampled every 10 s. At the end the
// routers pause and every byte they wrote must reach the service. Memory
// counts as growing when the last sample exceeds the first one after a
// minute of warm-up by more than the noise allowance (1 MB for the agent,
// 0.25 MB per worker on average).
void relaySoak(benchmark::State& state, int sessions, int seconds) {
  if (!ensure(state, "10")) return;
  const pid_t agent = g_agent->pid();
  for (auto _ : state) {
    RouterFleet fleet(sessions, 10, 64 * 1024, 1s);
    fleet.launch();
    eventually([&] { return fleet.countSent() == sessions; }, fleet.setupDeadline - Steady::now(), 100ms);
    if (fleet.countSent() != sessions) {
      g_soakFailed = true;
      state.SkipWithError(("only " + std::to_string(fleet.countSent()) + " sessions came up").c_str());
      return;
    }
    std::vector<SoakSample> samples;
    const auto t0 = Steady::now();
    std::printf("soak: %d sessions up after %.1f s; sampling every 10 s for %d s\n", sessions,
                std::chrono::duration<double>(t0 - fleet.start).count(), seconds);
    std::printf("%8s %10s %8s %14s %14s %12s\n", "time_s", "agent_MB", "workers", "workers_MB", "worker_max_MB",
                "lag_bytes");
    for (int k = 1; k * 10 <= seconds; ++k) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(10 * k));
      SoakSample x{};
      x.at_s = std::chrono::duration<double>(Steady::now() - t0).count();
      x.agentRSS = rssMB(agent);
      auto workers = childrenOf(agent);
      x.workers = workers.size();
      for (pid_t w : workers) {
        double r = rssMB(w);
        x.workersRSS += r;
        x.workerMax = std::max(x.workerMax, r);
      }
      uint64_t written = 0, arrived = 0;
      auto want = fleet.portsUp();
      for (auto& [port, n] : want) written += n;
      for (const auto& r : g_lab->tunnel().bgpRelayProgress())
        if (want.contains(proxyRouterPort(r.proxyLine)) && r.routerOpenLen > 0) arrived += r.bytesIn - r.routerOpenLen;
      x.lag = written > arrived ? written - arrived : 0;
      samples.push_back(x);
      std::printf("%8.0f %10.2f %8zu %14.2f %14.2f %12llu\n", x.at_s, x.agentRSS, x.workers, x.workersRSS,
                  x.workerMax, static_cast<unsigned long long>(x.lag));
      std::fflush(stdout);
    }
    fleet.paused = true;
    eventually([&] { return fleet.wholeAtService() == sessions; }, 60s, 200ms);
    const int whole = fleet.wholeAtService();
    uint64_t total = 0;
    for (auto& [port, n] : fleet.portsUp()) total += n;
    fleet.finish();

    // The baseline: the first sample after a minute of warm-up (or the
    // first one in a shorter run).
    const SoakSample* base = samples.empty() ? nullptr : &samples.front();
    for (const auto& x : samples)
      if (x.at_s >= 60) {
        base = &x;
        break;
      }
    double agentGrowth = 0, perWorkerGrowth = 0;
    if (base) {
      const auto& last = samples.back();
      agentGrowth = last.agentRSS - base->agentRSS;
      if (last.workers > 0 && base->workers > 0)
        perWorkerGrowth = last.workersRSS / static_cast<double>(last.workers) -
                          base->workersRSS / static_cast<double>(base->workers);
    }
    const bool grew = agentGrowth > 1.0 || perWorkerGrowth > 0.25;
    std::printf("soak: %d of %d sessions whole (%.1f MB written by the routers); agent RSS %+.2f MB, "
                "per worker %+.2f MB since the baseline: %s\n",
                whole, sessions, static_cast<double>(total) / 1e6, agentGrowth, perWorkerGrowth,
                whole == sessions && !grew ? "passed" : "FAILED");
    state.counters["sessions_whole"] = whole;
    state.counters["MB_written"] = static_cast<double>(total) / 1e6;
    state.counters["agent_rss_growth_MB"] = agentGrowth;
    state.counters["worker_rss_growth_MB"] = perWorkerGrowth;
    if (!samples.empty()) {
      state.counters["agent_rss_MB"] = samples.back().agentRSS;
      state.counters["worker_rss_avg_MB"] =
          samples.back().workers ? samples.back().workersRSS / static_cast<double>(samples.back().workers) : 0;
      state.counters["worker_rss_max_MB"] = samples.back().workerMax;
    }
    if (whole != sessions || grew) g_soakFailed = true;
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  qv::setLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  // A hundred sessions hold a few descriptors each here (router sockets, the
  // stand-in's side of every worker's tunnel).
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (auto why = qv::testsupport::netnsUnavailable()) {
    g_setupError = "needs root and network namespaces: " + *why;
  } else {
    g_dir = std::make_unique<qv::testsupport::TempDir>();
    ::mkdir(g_dir->file("tmp").c_str(), 0755);  // the lab agent's /tmp (worker sockets)
    auto p = NetnsPair::create("bgb");
    if (!p) {
      g_setupError = p.error().message();
    } else {
      g_pair = std::move(*p);
      qv::standin::LabOptions o;
      o.dir = g_dir->file("lab");
      o.relayIP = g_pair->aIPv4();
      o.wss = false;
      o.controlSocket = false;
      o.features = {{"BGPRelay", ""}};
      auto l = g_pair->runIn(g_pair->nsA(), [&] { return qv::standin::Lab::start(o); });
      if (!l) g_setupError = "cannot enter the agent's namespace";
      else if (!*l) g_setupError = (*l).error().message();
      else {
        g_lab = std::move(**l);
        g_lab->tunnel().setBGPSpeaker(qv::standin::BGPSpeakerConfig{.as = kServiceAS});
      }
    }
  }
  if (!g_setupError.empty()) std::fprintf(stderr, "skipping the BGP relay benchmarks: %s\n", g_setupError.c_str());
  // A short one: a worker's resident set once its relay has settled (it
  // gives back its start-up's memory a few seconds after the hand-off).
  benchmark::RegisterBenchmark("BM_RelayWorkersSettled", [](benchmark::State& st) { relaySoak(st, 3, 20); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  // The soak runs only when asked for (make soak): QV_SOAK_SECONDS, and
  // QV_SOAK_SESSIONS (100 by default).
  if (const char* secs = std::getenv("QV_SOAK_SECONDS")) {
    const int seconds = std::max(10, std::atoi(secs));
    const char* n = std::getenv("QV_SOAK_SESSIONS");
    const int sessions = n ? std::max(1, std::atoi(n)) : 100;
    benchmark::RegisterBenchmark("BM_RelaySoak", [=](benchmark::State& st) { relaySoak(st, sessions, seconds); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  g_agent.reset();
  // Deleting the namespaces ends whatever still runs in them.
  g_pair.reset();
  if (g_lab) g_lab->stop();
  benchmark::Shutdown();
  return g_soakFailed ? 1 : 0;
}
