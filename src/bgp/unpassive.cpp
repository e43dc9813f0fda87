/*
 * Keeps BGP sessions up towards routers that the agent dials itself, with one worker process per
 * peer. On the agent side, a detached loop per peer looks for a live worker, probes the router and
 * then fetches a token and spawns a worker. On the worker side, the process dials the router,
 * sends an OPEN and copies bytes between the router and a websocket on a tunnel stream. The two
 * sides meet only through the command line, the environment and a marker socket named by
 * dedupeKey, so the key and the temp folder must agree in both processes.
 */
#include "bgp/unpassive.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bgp/open_reply.hpp"
#include "bgp/overload.hpp"
#include "bgp/proxy_line.hpp"
#include "bgp/relay.hpp"
#include "bgp/worker.hpp"
#include "control/globals.hpp"
#include "control/tunnel_http.hpp"
#include "core/channel.hpp"
#include "core/ip_addr.hpp"
#include "core/log.hpp"
#include "core/on_exit.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"
#include "net/http.hpp"
#include "tunnel/connect_session.hpp"
#include "net/websocket.hpp"

namespace qv::bgp {
namespace {

// The first five waits pass through scheduled() and shrink with unpassiveScale; the limits,
// backoff, watchdog and marker hold below them are used at full length.
constexpr Duration kStartDelay = std::chrono::seconds(300);
constexpr Duration kBetweenPeers = std::chrono::seconds(10);
constexpr Duration kFirstAttemptDelay = std::chrono::seconds(10);
constexpr Duration kAttemptInterval = std::chrono::seconds(60);
constexpr Duration kAfterWorkerStart = std::chrono::seconds(10);
constexpr Duration kProbeLimit = std::chrono::seconds(1);
constexpr Duration kDialLimit = std::chrono::seconds(1);
constexpr Duration kDialBackoffStep = std::chrono::seconds(5);
constexpr Duration kSetupWatchdog = std::chrono::seconds(10);
constexpr Duration kExitAfterRelay = std::chrono::seconds(10);
constexpr Duration kMarkerHold = std::chrono::milliseconds(333);

// A wait of the active sessions' schedule, shortened in lab runs.
Duration scheduled(const RelayEnv& env, Duration d) { return d / std::max(1, env.unpassiveScale); }

// Waits on `clock` until `deadline`; a deadline taken before handing the
// wait to another task keeps that task's schedule exact.
void sleepUntil(const std::shared_ptr<Clock>& clock, TimePoint deadline) { Event(clock).waitUntil(deadline); }

std::string markerPath(const RelayEnv& env, const std::string& key) { return env.tmpDir + "/" + key; }

bool isIPAddress(const std::string& s) { return IPAddr::parse(s).has_value(); }

// A path that does not fit sockaddr_un becomes ENAMETOOLONG; `op` only words the error text.
Result<sockaddr_un> unixAddr(const std::string& path, const char* op) {
  sockaddr_un sa;
  if (!unixSocketAddress(path, sa)) return fail(sysError(std::string(op) + " unix " + path, ENAMETOOLONG));
  return sa;
}

// Connects to a liveness marker and hangs up at once.
Error touchMarker(const std::string& path) {
  auto sa = unixAddr(path, "dial");
  if (!sa) return sa.error();
  // Non-blocking, so that a full backlog makes connect return EAGAIN at once instead of holding up
  // the peer's loop.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", errno);
  Error e;
  // EAGAIN: the marker's backlog is full, so someone is listening there; a
  // worker serves the peer as much as when the connection goes through.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 && errno != EAGAIN)
    e = sysError("dial unix " + path, errno);
  ::close(fd);
  return e;
}

// The liveness marker of an active worker: anyone who connects learns that
// the worker is alive. Runs for the life of the worker.
void serveLivenessMarker(const std::string& path, const RelayEnv& env) {
  // A failure in here ends this task alone: the worker goes on dialing and relaying without a
  // marker.
  auto sa = unixAddr(path, "resolve");
  if (!sa) {
    logf("Failed to listen for endpoint due to %s", sa.error().message().c_str());
    return;
  }
  ::unlink(path.c_str());
  // bind refuses a path that already exists, so a socket file left by an earlier worker has to be
  // gone by now.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Error e;
  if (fd < 0)
    e = sysError("socket", errno);
  else if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 || ::listen(fd, SOMAXCONN) != 0)
    e = sysError("listen unix " + path, errno);
  // Any local user may connect: the agent that checks on the worker need
  // not share the worker's umask.
  else if (::chmod(path.c_str(), 0777) != 0)
    e = sysError("chmod " + path, errno);
  if (e) {
    logf("Failed to listen for endpoint due to %s", e.message().c_str());
    if (fd >= 0) ::close(fd);
    return;
  }
  for (;;) {
    // Connections are taken one at a time and held for a third of a second, the rest wait in the
    // backlog. The pause also follows a failed accept, so a lasting error such as EMFILE cannot
    // turn this loop into a busy one.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    env.clock->sleepFor(kMarkerHold);
    if (c >= 0) ::close(c);
  }
}

// Returns 0 unless the whole text is a number: "65000" gives 65000, while "65000x" and "" give 0.
// Parsing in 64 bits leaves room for four-byte AS numbers such as 4200000000.
uint32_t parseAS(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return static_cast<uint32_t>(v);
}

}  // namespace

// Field order and format are part of the marker's name: changing either hides running workers from
// the agent, which would then start second ones. Hashing keeps the name at 50 characters (10 of
// prefix, 40 of hex) however long the IPv6 texts are, which matters for the short path limit of
// Unix sockets.
std::string dedupeKey(const UnpassiveSessionInfo& s) {
  std::string text = strprintf("%u-%s-%u-%s", s.OurAS, s.OurIP.c_str(), s.TheirAS, s.TheirIP.c_str());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "unpassive-" + hexString(digest, sizeof digest);
}

std::string unpassiveGoString(const UnpassiveSessionInfo& s) {
  return strprintf("main.UnpassiveSessionInfo{OurAS:0x%x, TheirAS:0x%x, OurIP:%s, TheirIP:%s}", s.OurAS, s.TheirAS,
                   quoted(s.OurIP).c_str(), quoted(s.TheirIP).c_str());
}

// Sleeps on the calling thread until the last peer is started, so the caller should not need that
// thread meanwhile. Bad JSON starts no peer at all.
void startUnpassiveBGPSessions(const std::string& nonPassiveSessions, const TunnelSession& tunnel,
                               const RelayEnv& env) {
  std::vector<UnpassiveSessionInfo> peers;
  if (auto e = json::decode(nonPassiveSessions, peers)) {
    logf("handleUnpassiveBGPSessions: bad JSON data: %s | %s", e.message().c_str(), nonPassiveSessions.c_str());
    return;
  }
  env.clock->sleepFor(scheduled(env, kStartDelay));
  // Unscaled, the first peer starts 310 s after the call and makes its first attempt at 320 s, the
  // second at 330 s. The task copies its arguments because it outlives this function's references.
  for (const auto& peer : peers) {
    env.clock->sleepFor(scheduled(env, kBetweenPeers));
    // One task per peer the service lists: bounded by that list.
    std::thread([peer, tunnel, env] { unpassiveBGPSessionLoop(peer, tunnel, env); }).detach();
  }
}

void unpassiveBGPSessionLoop(const UnpassiveSessionInfo& s, const TunnelSession& tunnel, const RelayEnv& env) {
  env.clock->sleepFor(scheduled(env, kFirstAttemptDelay));
  for (;;) {
    // Overload is judged anew each round; a skipped round still waits the full interval.
    if (tooOverloadedToAcceptNewSessions(env))
      logf("Too overloaded to start unpassive sessions");
    else
      unpassiveBGPSessionStart(s, tunnel, env);
    env.clock->sleepFor(scheduled(env, kAttemptInterval));
  }
}

void unpassiveBGPSessionStart(const UnpassiveSessionInfo& s, const TunnelSession& tunnel, const RelayEnv& env) {
  std::string key = dedupeKey(s);
  std::string marker = markerPath(env, key);

  struct stat st{};
  // No marker file means no known worker, and the round goes straight to the probe.
  if (::lstat(marker.c_str(), &st) == 0) {
    Error e = touchMarker(marker);
    if (!e) return;
    logf("Removing %s because it does not connect: %s", key.c_str(), e.message().c_str());
    // A refused connection shows that the file has no listener behind it. After other errors the
    // file stays, and the round continues either way.
    if (e.is(errnoKind(ECONNREFUSED))) ::unlink(marker.c_str());
  }

  // Finds out whether the router accepts TCP before a token is requested and a process spawned.
  // The connection is closed unused; the worker dials its own.
  auto ctx = Context::withTimeout(backgroundOn(env.clock), kProbeLimit);
  auto probe = dialTCP(joinHostPort(s.TheirIP, env.bgpPort), ctx, isIPAddress(s.OurIP) ? s.OurIP : "");
  if (!probe) {
    logf("Unpassive session appears to not work: (%s) %s", probe.error().message().c_str(),
         unpassiveGoString(s).c_str());
    return;
  }
  (*probe)->close();

  tryForkForUnpassiveBGPConnection(tunnel, s.OurAS, s.TheirAS, s.OurIP, s.TheirIP, key, env);
  // Comes on top of the loop's own interval: unscaled, 10 + 60 = 70 s pass between a start and the
  // next marker check.
  env.clock->sleepFor(scheduled(env, kAfterWorkerStart));
}

void tryForkForUnpassiveBGPConnection(const TunnelSession& tunnel, uint32_t ourAS, uint32_t theirAS,
                                      const std::string& ourIP, const std::string& theirIP, const std::string& key,
                                      const RelayEnv& env) {
  logf("Attempting Fork to BGP **Active** Relay for %s - %s", theirIP.c_str(), ourIP.c_str());
  OnExit done([&] { logf("Done Fork to BGP **Active** Relay for %s - %s", theirIP.c_str(), ourIP.c_str()); });

  // The addresses are given as the router's traffic would show them, so the peer is the source.
  // Unlike in tryForkForBGPConnection there is no OPEN from the router yet, hence a GET without a
  // body that names the peer's AS instead.
  net::Request req;
  req.method = "GET";
  req.headers.set("src-ip", theirIP);
  req.headers.set("dst-ip", ourIP);
  req.headers.set("peer-as", std::to_string(theirAS));
  auto token = requestRelayToken(tunnel, std::move(req), env);
  // requestRelayToken has already logged the reason.
  if (!token) return;

  auto exe = ownExecutable(env);
  if (!exe) {
    logf("Could not look up own binary location! %s", exe.error().message().c_str());
    return;
  }
  // The token is a credential: it travels in the worker's environment, so
  // neither this line nor the process list shows it.
  std::vector<std::string> args{*exe,
                                "-debug.fasterstart",
                                "-bgp-unpassive-unpassiveid",
                                key,
                                "-bgp-unpassive-target",
                                strprintf("%s|%s|%u", ourIP.c_str(), theirIP.c_str(), ourAS)};
  logf("Launching active BGP relay worker: %s %s", exe->c_str(), workerCommandLine(args).c_str());
  auto worker = startWorker(env, args, {std::string(kRelayTokenEnv) + "=" + *token});
  if (!worker) {
    std::printf("%s\n", worker.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  // Waits for the child so that it does not stay a zombie, and takes it off the worker register.
  reapInBackground(*worker);
}

void handleBeingAAgentRelayWorkerUnpassive(const TunnelSession& tunnel, const RelayEnv& env) {
  // Started before the dial, whose retries may last indefinitely: the agent must see this worker
  // as alive during them too.
  std::thread([path = markerPath(env, relayWorkerFlagUnpassiveID), env] { serveLivenessMarker(path, env); }).detach();

  std::vector<std::string> parts;
  {
    const std::string& t = relayWorkerFlagUnpassiveTarget;
    size_t start = 0;
    for (;;) {
      size_t bar = t.find('|', start);
      parts.push_back(t.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  if (parts.size() != 3) {
    logf("bgp-unpassive-target is corrupt");
    relayExit(env, 1);
  }
  UnpassiveSessionInfo s;
  s.OurIP = parts[0];
  s.TheirIP = parts[1];
  s.OurAS = parseAS(parts[2]);
  // The target does not carry the peer's AS. From here on the field only appears in log lines, as
  // 0x0.
  s.TheirAS = 0;

  unpassiveBGPSessionConnect(s, tunnel, env);

  logf("Good bye, handleBeingAAgentRelayWorkerUnpassive / unpassiveBGPSessionConnect exited. %s",
       unpassiveGoString(s).c_str());
  // What the router said last and the websocket's close may still be on
  // their way through the tunnel: let them arrive before the process goes.
  tunnel::drainTunnel(kWorkerDrainLimit);
  // Failed set-ups and finished relays both return here, so the status is 1 in either case.
  relayExit(env, 1);
}

void unpassiveBGPSessionConnect(const UnpassiveSessionInfo& s, const TunnelSession& tunnel, const RelayEnv& env) {
  if (!isIPAddress(s.OurIP)) {
    logf("Failed to BGP Unpassive dial bad src: %s", unpassiveGoString(s).c_str());
    return;
  }

  std::shared_ptr<SocketConn> router;
  // Retries without limit, pausing 5 s, 10 s, 15 s and so on. Each attempt needs a fresh context,
  // as the previous one's second may be used up.
  for (int attempt = 1;; ++attempt) {
    auto ctx = Context::withTimeout(backgroundOn(env.clock), kDialLimit);
    auto c = dialTCP(joinHostPort(s.TheirIP, env.bgpPort), ctx, s.OurIP);
    if (c) {
      router = std::move(*c);
      break;
    }
    logf("Failed to BGP Unpassive dial: (%s) %s", c.error().message().c_str(), unpassiveGoString(s).c_str());
    logf("Failed to connect to %s / try %d", s.TheirIP.c_str(), attempt);
    env.clock->sleepFor(kDialBackoffStep * attempt);
  }
  OnExit closeRouter([&] { router->close(); });

  // Started only after the dial, so the retries do not count against its 10 s. The early returns
  // below leave the event unfired; the watchdog then also bounds the caller's final drain.
  auto setupDone = std::make_shared<Event>(env.clock);
  std::thread([env, setupDone, deadline = env.clock->now() + kSetupWatchdog] {
    if (setupDone->waitUntil(deadline)) return settleWorkerMemory();
    logf("unpassiveBGPSessionConnect setup Timeout Watchdog exploded");
    relayExit(env, 1);
  }).detach();

  auto stream = tunnel->openStream();
  if (!stream) {
    logf("Failed to open backend connection to relay bgp session: %s", stream.error().message().c_str());
    return;
  }

  // Our OPEN goes to the router before the service hears of the session,
  // so the router's answers are the first thing the relay carries.
  auto open = makeOpenReply(s.OurAS);
  if (!open) {
    logf("Failed to build our BGP OPEN: %s", open.error().message().c_str());
    (*stream)->close();
    return;
  }
  Bytes openBytes;
  if (!open->Write(openBytes)) (void)router->write(openBytes);

  auto location = net::parseURL(kBGPRelayHotStartURL);
  if (!location) {
    logf("Failed to handshake connection to relay bgp session: %s", location.error().message().c_str());
    (*stream)->close();
    return;
  }
  // No deadline on the stream: the watchdog bounds the whole set-up.
  auto ws = net::WsConn::clientHandshake(*stream, *location, kBGPRelayHotStartURL, nullptr);
  if (!ws) {
    logf("Failed to handshake connection to relay bgp session: %s", ws.error().message().c_str());
    return;
  }
  ConnPtr wsConn = *ws;
  // Runs before closeRouter, being declared later: the websocket closes first, then the router.
  OnExit closeWs([&] { wsConn->close(); });

  // Has to be the first thing on the websocket: the service does not see the TCP connection itself
  // and learns both addresses from this line.
  [[maybe_unused]] auto w = writeString(*wsConn, proxyProtocolV1Line(router->remoteAddr(), router->localAddr()));
  // Must come before the relay, or the watchdog would end a healthy session 10 s after the dial.
  setupDone->fire();

  relayCopyBothWays(router, wsConn, "unpassiveBGPSessionConnect");

  // Closing below may hang on a stuck stream; the worker ends regardless.
  std::thread([env, deadline = env.clock->now() + kExitAfterRelay] {
    sleepUntil(env.clock, deadline);
    relayExit(env, 1);
  }).detach();
}

}  // namespace qv::bgp
