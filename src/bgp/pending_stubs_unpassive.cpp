// Simple versions of relay pieces that are built elsewhere, enough for the
// listener and the active sessions to link and be tested on their own.
#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bgp/md5.hpp"
#include "bgp/overload.hpp"
#include "bgp/proxy_line.hpp"
#include "bgp/relay.hpp"
#include "bgp/relay_env.hpp"
#include "bgp/session_table.hpp"
#include "bgp/worker.hpp"
#include "control/agent.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"

extern char** environ;

namespace qv::bgp {

void applyMD5s(int, const std::vector<BgpSessionConfig>&) {}

Result<SystemLoad> readSystemLoad() {
  struct sysinfo si{};
  if (::sysinfo(&si) != 0) return fail(sysError("sysinfo", errno));
  SystemLoad l;
  l.load1 = static_cast<double>(si.loads[0]) / 65536.0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity call fails, cpus keeps the default from SystemLoad.
  if (sched_getaffinity(0, sizeof set, &set) == 0) l.cpus = CPU_COUNT(&set);
  return l;
}

bool tooOverloadedToAcceptNewSessions(const RelayEnv& env) {
  auto l = env.loadSource();
  if (!l) {
    logf("cannot check for load avg (%s), failing open to accept session", l.error().message().c_str());
    return false;
  }
  // Strictly greater: with 4 processors a load of 8.0 is still accepted and 8.1 is not.
  return l->load1 > 2.0 * l->cpus;
}

RelayEnv& relayEnv() {
  // Built on first use and returned by reference, so a change made through it is seen by later
  // callers.
  static RelayEnv env;
  return env;
}

void relayExit(const RelayEnv& env, int status) {
  if (!env.exit) exitProcess(status);
  env.exit(status);
  // A test's hook returns; the task that meant to end the process stays here.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A returned pid proves only that the fork succeeded. If chdir or execve fails, the child ends
// with status 127, which shows up when it is reaped.
Result<StartedWorker> startWorker(const RelayEnv& env, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.workerEnv.begin(), env.workerEnv.end());
  envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
  // These arrays point into args and envs, which must stay unchanged until execve. They are built
  // before the fork because the child of a threaded process should not allocate memory.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail(sysError("fork", errno));
  if (pid == 0) {
    // The directory changes before execve, so a relative program path would be resolved under
    // /tmp/. There is no PATH search either.
    if (::chdir("/tmp/") != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  return StartedWorker{pid};
}

void reapInBackground(StartedWorker w) {
  std::thread([pid = w.pid] {
    int st = 0;
    // A signal can interrupt the wait; without the retry the ended child would stay a zombie.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void tryForkForBGPConnection(std::shared_ptr<SocketConn> conn, const TunnelSession&, const RelayEnv&) {
  conn->close();
}

// Returns as soon as either direction stops. The other thread may still be blocked in a read, so
// the threads are detached and hold their own connection pointers. name is kept as a bare pointer
// and must outlive both threads.
void relayCopyBothWays(const ConnPtr& router, const ConnPtr& ws, const char* name) {
  // Room for both directions' signals, so the later one fits even though only one is received.
  auto die = std::make_shared<Channel<int>>(2);
  auto copy = [die, name](ConnPtr from, ConnPtr to, const char* what) {
    std::vector<uint8_t> buf(kRelayCopyBuffer);
    for (;;) {
      auto n = from->read(buf);
      if (!n) {
        logf("%s: %s failed: %s (0 bytes in)", name, what, n.error().message().c_str());
        break;
      }
      if (auto w = to->write(std::span<const uint8_t>(buf.data(), *n)); !w) {
        logf("%s: %s failed: %s (%zu bytes in)", name, what, w.error().message().c_str(), *n);
        break;
      }
    }
    die->trySend(1);
  };
  std::thread(copy, router, ws, "remote->infra").detach();
  std::thread(copy, ws, router, "infra->remote").detach();
  die->recv();
}

std::string peerHostText(const Addr& a) {
  auto hp = splitHostPort(a.address);
  return hp ? hp->first : a.address;
}

std::string proxyProtocolV1Line(const Addr& src, const Addr& dst) {
  auto s = splitHostPort(src.address), d = splitHostPort(dst.address);
  if (!s || !d) return "PROXY UNKNOWN\r\n";
  // The family is taken from the source alone, a colon meaning IPv6; both addresses must therefore
  // be of the same family.
  const char* fam = s->first.find(':') != std::string::npos ? "TCP6" : "TCP4";
  return std::string("PROXY ") + fam + " " + s->first + " " + d->first + " " + s->second + " " + d->second + "\r\n";
}

}  // namespace qv::bgp
