#include "bgp/listener.hpp"

#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "bgp/md5.hpp"
#include "bgp/overload.hpp"
#include "bgp/session_table.hpp"
#include "bgp/worker.hpp"
#include "core/task.hpp"
#include "control/globals.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace qv::bgp {
namespace {

// The unstick task's pause between rounds.
constexpr Duration kUnstickPause = std::chrono::milliseconds(10);
constexpr Duration kUnstickLastRoundLimit = std::chrono::seconds(2);

// A local connection to our own port either completes or is refused at
// once; the limit only guards against a full backlog.
constexpr Duration kUnstickDialLimit = std::chrono::seconds(1);

// What one generation's accept loops share.
struct Generation {
  TunnelSession tunnel;
  RelayEnv env;
  ForkStep fork;
  RateLimiter* limiter;
  std::set<std::string> forbiddenPeeringIPs;
  // Cancelled by an accept loop that ends; the run waits for it or for a
  // reload, whichever comes first.
  ContextPtr end = Context::withCancel(Context::background());
};

std::set<std::string> decodeForbiddenPeers(const std::string& nonPassiveSessions) {
  std::vector<UnpassiveSessionInfo> peers;
  std::set<std::string> out;
  // A text that does not decode (an absent feature among others) leaves the
  // set empty without a word: the active sessions report it themselves.
  if (json::decode(nonPassiveSessions, peers)) return out;
  for (const auto& p : peers) out.insert(p.TheirIP);
  return out;
}

// The canonical host text of the peer without a zone.
std::string peerIPWithoutZone(const SocketConn& c) {
  std::string host = peerHostText(c.remoteAddr());
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  return host;
}

void acceptLoop(const std::shared_ptr<TCPListener>& listener, const std::shared_ptr<Generation>& g) {
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      logf("Stopping BGP listen loop: %s", accepted.error().message().c_str());
      g->end->cancel();
      return;
    }
    std::shared_ptr<SocketConn> conn = std::move(*accepted);
    if (tooOverloadedToAcceptNewSessions(g->env)) {
      logf("Too overloaded to accept sessions");
      conn->close();
      continue;
    }
    if (!g->limiter->allow()) {
      conn->close();
      continue;
    }
    if (g->forbiddenPeeringIPs.contains(peerIPWithoutZone(*conn))) {
      logf("Peer %s tried to connect but is configured as a unpassive peer, we will connect to them later "
           "instead...",
           conn->remoteAddr().address.c_str());
      conn->close();
      continue;
    }
    // One thread per handed-on connection. Their number is bounded by the
    // set-up limiter above (0.5 per second, burst 1): at most one new fork
    // step every two seconds, each of which ends within its token request's
    // limit and the hand-off window once the router's first bytes (or its
    // connection's end) have come; that first read waits for the router
    // without a limit of its own.
    // A refused start closes the connection; it never ends the process.
    if (!startDetachedTask([fork = g->fork, conn, tunnel = g->tunnel] { fork(conn, tunnel); })) {
      logf("Cannot start the set-up of a BGP connection from %s", conn->remoteAddr().address.c_str());
      conn->close();
    }
  }
}

}  // namespace

void selfBGPAttemptToUnstick(const RelayEnv& env) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto ctx = Context::withTimeout(backgroundOn(env.clock), kUnstickDialLimit);
    if (auto c = dialTCP(joinHostPort(host, env.bgpPort), ctx)) (*c)->close();
  }
}

bool listenOnBGP(const TunnelSession& tunnel, const std::string& nonPassiveSessions, const RelayEnv& env,
                 ForkStep fork, RateLimiter* limiter) {
  ListenOptions opts;
  opts.reuseAddr = true;
  opts.backlog = SOMAXCONN;
  auto v4 = TCPListener::listenWith(joinHostPort("0.0.0.0", env.bgpPort), opts);
  if (!v4) {
    logf("Failed to v4 bind for BGP: %s", v4.error().message().c_str());
    return false;
  }
  opts.v6Only = true;
  auto v6 = TCPListener::listenWith(joinHostPort("::", env.bgpPort), opts);
  if (!v6) {
    logf("Failed to v6 bind for BGP: %s", v6.error().message().c_str());
    (*v4)->close();
    return false;
  }
  std::shared_ptr<TCPListener> l4 = std::move(*v4), l6 = std::move(*v6);

  {
    auto table = knownRelaySessions.load();
    applyMD5s(l4->fd(), *table);
    applyMD5s(l6->fd(), *table);
  }

  logf("Listening for bgp sessions to relay...");

  auto g = std::make_shared<Generation>();
  g->tunnel = tunnel;
  g->env = env;
  g->fork = fork ? std::move(fork) : ForkStep([env](std::shared_ptr<SocketConn> conn, const TunnelSession& t) {
    tryForkForBGPConnection(std::move(conn), t, env);
  });
  g->limiter = limiter ? limiter : &IXPRelaySetupLimiter;
  g->forbiddenPeeringIPs = decodeForbiddenPeers(nonPassiveSessions);

  std::thread loop4([l4, g] { acceptLoop(l4, g); });
  std::thread loop6([l6, g] { acceptLoop(l6, g); });

  (void)reloadBGPListener.recv(g->end);

  // Local connections reach accept calls still waiting on either socket,
  // so both loops come to their end. The run returns only after the task's
  // last round (made once both sockets are closed): a round that reached the
  // next generation's listener would spend its set-up token on ourselves and
  // turn away a router connecting at that moment. The wait is bounded, so a
  // dial that hangs cannot hold up the next generation for long.
  auto stopUnsticking = std::make_shared<std::atomic<bool>>(false);
  auto unstuck = std::make_shared<Event>();
  std::thread([env, stopUnsticking, unstuck] {
    for (;;) {
      env.clock->sleepFor(kUnstickPause);
      bool last = stopUnsticking->load();
      selfBGPAttemptToUnstick(env);
      if (last) break;
    }
    unstuck->fire();
  }).detach();

  l4->close();
  l6->close();
  stopUnsticking->store(true);
  loop4.join();
  loop6.join();
  unstuck->waitUntil(realClock()->now() + kUnstickLastRoundLimit);
  return true;
}

}  // namespace qv::bgp
