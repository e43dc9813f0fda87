#include "bgp/worker.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "bgp/relay.hpp"
#include "bgp/relay_stats.hpp"
#include "tunnel/connect_session.hpp"
#include "bgp/scm.hpp"
#include "bgp/session_table.hpp"
#include "bgp/unpassive.hpp"
#include "control/globals.hpp"
#include "control/tunnel_http.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/on_exit.hpp"
#include "core/strfmt.hpp"

extern char** environ;

namespace qv::bgp {

const ErrorKind errUnsafeWorkerFolder("unsafe folder for worker sockets");

namespace {

constexpr const char* kRelayTokenURL = "http://blah/get-relay-token";
// The router's first read, normally its OPEN.
constexpr size_t kLikelyBGPOpenSize = 2048;
// The parent waits a moment so that the router's OPEN is there to read.
constexpr Duration kForkSettleTime = std::chrono::seconds(1);
// A worker that has not got its socket by then gives up.
constexpr Duration kWorkerAwaitSocket = std::chrono::seconds(60);
// Reading the hand-off message once the parent is connected.
constexpr Duration kHandoffReadTimeout = std::chrono::seconds(10);

std::string sha256Hex(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return hexString(digest, len);
}

// Drops this process's hold on the router's socket without shutting the
// connection down (SocketConn::close would, and the worker shares the
// socket): the descriptor number now names /dev/null until the connection
// object goes, so no task can ever see it reused.
void releaseSocketToWorker(SocketConn& conn) {
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup3(devnull, conn.fd(), O_CLOEXEC);
    ::close(devnull);
  }
  conn.close();
}

bool isTCPSocket(int fd) {
  int type = 0, proto = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof proto;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return domain == AF_INET || domain == AF_INET6;
}

}  // namespace

Result<std::string> workerSocketPath(const RelayEnv& env, const std::string& token) {
  std::string dir = env.tmpDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/quorvane-workers-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir " + dir, errno));
  // Whoever can enter the folder could stand in for the worker and be handed
  // the router's socket.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::withDetail(errUnsafeWorkerFolder, dir + " is not a folder"));
  if (st.st_uid != ::geteuid()) return fail(Error::withDetail(errUnsafeWorkerFolder, dir + " is not ours"));
  if ((st.st_mode & 077) != 0) return fail(Error::withDetail(errUnsafeWorkerFolder, dir + " is open to others"));
  std::string hash = sha256Hex(token);
  if (hash.empty()) return fail(Error::withDetail(errUnsafeWorkerFolder, "no SHA-256"));
  return dir + "/" + hash;
}

Result<StartedWorker> startWorker(const RelayEnv& env, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv) {
  if (args.empty()) return fail(sysError("start worker", EINVAL));

  // The added entries win over the parent's own of the same name.
  std::vector<std::string> added = extraEnv;
  added.insert(added.end(), env.workerEnv.begin(), env.workerEnv.end());
  std::set<std::string> names;
  for (const auto& e : added) names.insert(e.substr(0, e.find('=')));
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!names.contains(std::string(entry.substr(0, entry.find('='))))) envp.push_back(*e);
  }
  for (auto& e : added) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The worker's counters page for the health view, as its descriptor 3;
  // without one the worker relays uncounted.
  WorkerPage page = makeWorkerPage();
  std::string pageEnv = std::string(kRelayCountersFdEnv) + "=" + std::to_string(kRelayCountersChildFd);
  if (page) envp.insert(envp.end() - 1, pageEnv.data());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, "/tmp/");
  if (page) posix_spawn_file_actions_adddup2(&fa, page.fd, kRelayCountersChildFd);
  // Standard streams (and the page) only: nothing else of the agent's
  // reaches a worker.
  posix_spawn_file_actions_addclosefrom_np(&fa, page ? kRelayCountersChildFd + 1 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argStore[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    dropWorkerPage(page);
    return fail(sysError("fork/exec " + argStore[0], rc));
  }
  const bool active = std::find(args.begin(), args.end(), "-bgp-unpassive-unpassiveid") != args.end();
  registerWorker(pid, active, page);
  return StartedWorker{pid};
}

// One task per started worker: workers are started by the fork step (one
// per accepted connection, which the listener's set-up limiter lets through
// at 0.5 per second, burst 1) and by the active sessions (one per listed
// peer, each starting one worker at a time).
void reapInBackground(StartedWorker w) {
  std::thread([pid = w.pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unregisterWorker(pid);
  }).detach();
}

std::string workerCommandLine(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

Result<std::string> ownExecutable(const RelayEnv& env) {
  if (!env.selfExe.empty()) return env.selfExe;
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sysError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return fail(sysError("readlink /proc/self/exe", ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> requestRelayToken(const TunnelSession& tunnel, net::Request req, const RelayEnv& env) {
  auto client = newTunnelHTTPClient(tunnel, kRelayTokenHTTPTimeout, env.clock);
  req.url = kRelayTokenURL;
  auto resp = client->do_(req);
  if (!resp) {
    // The client reads the whole body before it answers, so a body that
    // could not be read in full shows up here.
    if (net::isBodyReadError(resp.error()))
      logf("Could not read relay token to fork and handle the connection: %s", resp.error().message().c_str());
    else
      logf("Could not fetch a relay token to fork and handle the connection: %s", resp.error().message().c_str());
    return std::nullopt;
  }
  if (resp->status != 200) {
    logf("Could not fetch a relay token to fork and handle the connection: HTTP %d", resp->status);
    return std::nullopt;
  }
  if (resp->body.empty()) {
    logf("Temp auth token provided was empty!");
    return std::nullopt;
  }
  return std::move(resp->body);
}

void tryForkForBGPConnection(std::shared_ptr<SocketConn> conn, const TunnelSession& tunnel, const RelayEnv& env) {
  const std::string host = peerHostText(conn->remoteAddr());
  auto table = knownRelaySessions.load();
  if (!sessionMatches(*table, host)) {
    logf("Can't find a session for IP %s, rejected (tryFork)", host.c_str());
    conn->close();
    return;
  }

  const std::string local = conn->localAddr().str();
  const std::string remote = conn->remoteAddr().str();
  logf("Attempting Fork to BGP Relay for %s - %s", local.c_str(), remote.c_str());
  OnExit ending([&] { logf("Ending Fork to BGP Relay for %s - %s", local.c_str(), remote.c_str()); });

  env.clock->sleepFor(kForkSettleTime);

  Bytes likelyBGPOpen(kLikelyBGPOpenSize);
  auto n = conn->read(likelyBGPOpen);
  if (!n) {
    logf("Could not read a BGP open: %s", n.error().message().c_str());
    conn->close();
    return;
  }
  likelyBGPOpen.resize(*n);

  net::Request req;
  req.method = "POST";
  req.body.assign(likelyBGPOpen.begin(), likelyBGPOpen.end());
  req.headers.set("src-ip", host);
  req.headers.set("dst-ip", peerHostText(conn->localAddr()));
  auto token = requestRelayToken(tunnel, std::move(req), env);
  if (!token) {
    conn->close();
    return;
  }

  auto exe = ownExecutable(env);
  if (!exe) {
    logf("Could not look up own binary location! %s", exe.error().message().c_str());
    conn->close();
    return;
  }

  // The token travels in the worker's environment, out of sight of the
  // process list and of this log.
  std::vector<std::string> args = {*exe, "-debug.fasterstart"};
  logf("Launching a BGP relay worker: %s %s", exe->c_str(), workerCommandLine(args).c_str());
  auto worker = startWorker(env, args, {std::string(kRelayTokenEnv) + "=" + *token});
  if (!worker) {
    std::printf("%s\n", worker.error().message().c_str());
    std::fflush(stdout);
  }

  Error sent;
  auto path = workerSocketPath(env, *token);
  if (!path) {
    sent = path.error();
  } else {
    sent = sendSocket(*path, likelyBGPOpen, *conn, env.clock);
  }
  if (sent) logf("Failed to send socket to the new process owner! %s", sent.message().c_str());

  releaseSocketToWorker(*conn);
  if (worker) reapInBackground(*worker);
}

WorkerBGPSession getWorkerBGPSession(const std::string& path, const RelayEnv& env,
                                     const std::function<void()>& listening) {
  auto listener = listenSCM(path);
  if (!listener) {
    logf("Failed to listen %s", listener.error().message().c_str());
    relayExit(env, 1);
  }
  if (listening) listening();
  // No socket file outlives a worker that gives up.
  auto giveUp = [&] {
    ::unlink(path.c_str());
    relayExit(env, 1);
  };
  auto conn = (*listener)->Accept();
  if (!conn) {
    logf("Failed to accept %s", conn.error().message().c_str());
    giveUp();
  }
  // The socket's own timing is real time, whatever clock the relay runs on.
  auto got = (*conn)->ReadFD(realClock()->now() + kHandoffReadTimeout);
  if (!got) {
    logf("Failed to ReadFD %s", got.error().message().c_str());
    giveUp();
  }
  if (!isTCPSocket(got->fd)) {
    ::close(got->fd);
    giveUp();
  }
  WorkerBGPSession out;
  out.data = std::move(got->data);
  out.conn = std::make_shared<SocketConn>(got->fd, "tcp");
  (*listener)->close();
  ::unlink(path.c_str());
  return out;
}

void handleBeingAAgentRelayWorker(const TunnelSession& tunnel, const std::string& token, const RelayEnv& env) {
  attachWorkerRelayCounters();
  if (!relayWorkerFlagUnpassiveID.empty() && !relayWorkerFlagUnpassiveTarget.empty())
    handleBeingAAgentRelayWorkerUnpassive(tunnel, env);

  logf("Awaiting BGP Socket to relay onwards");
  auto path = workerSocketPath(env, token);
  if (!path) {
    logf("Failed to listen %s", path.error().message().c_str());
    relayExit(env, 1);
  }

  auto arrived = std::make_shared<Event>(env.clock);
  const TimePoint giveUp = env.clock->now() + kWorkerAwaitSocket;
  // The watch starts once the socket file exists, so that the file it
  // removes when it gives up cannot be made after that.
  auto watch = [&] {
    std::thread([arrived, giveUp, p = *path, e = env] {
      if (arrived->waitUntil(giveUp)) return settleWorkerMemory();
      ::unlink(p.c_str());
      relayExit(e, 1);
    }).detach();
  };

  WorkerBGPSession s = getWorkerBGPSession(*path, env, watch);
  ::unlink(path->c_str());
  logf("Got socket, with %d bytes, starting relay...", static_cast<int>(s.data.size()));
  arrived->fire();

  auto wsClosed = std::make_shared<Event>();
  handleBGPConnection(s.conn, tunnel, s.data, wsClosed);
  logf("handleBGPConnection is done, Bye.");
  // What the router said last (often a NOTIFICATION) and the websocket's
  // close may still be on their way through the tunnel: let them arrive
  // before the process, and the tunnel with it, goes.
  wsClosed->waitUntil(realClock()->now() + kWorkerDrainLimit);
  tunnel::drainTunnel(kWorkerDrainLimit);
  relayExit(env, 0);
}

}  // namespace qv::bgp
