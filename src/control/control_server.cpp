#include "control/control_server.hpp"

#include <map>
#include <mutex>

#include "control/memory_stats.hpp"
#include "core/build_settings.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "mux/listener.hpp"

namespace qv {

namespace {

// ------------------------------------------------------------ registry

bool isRegistryPath(const std::string& p) {
  return p == kPathMtr || p == kPathDNS || p == kPathProxyTCP || p == kPathUpdateBGPRelaySessions ||
         p == kPathUpdateIXIPList;
}

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, net::HTTPHandler>& registry() {
  static std::map<std::string, net::HTTPHandler> handlers;
  return handlers;
}

net::HTTPHandler registeredOrNotBuilt(const std::string& path) {
  {
    std::lock_guard lk(registryMu());
    auto it = registry().find(path);
    if (it != registry().end()) return it->second;
  }
  return [](net::Request&) {
    net::Response r;
    r.status = 501;
    r.body = "not built yet\n";
    return r;
  };
}

// ------------------------------------------------------------ the server

// The control server with what its shutdown needs besides the server
// itself: a context that ends once its listener (the tunnel session) has
// been closed. The accepted streams end with the session, so every request
// context on them has ended too by then; the HTTP server helper does not
// notice that by itself while a handler is still running.
struct InternalServer {
  std::shared_ptr<net::HTTPServer> server;
  ContextPtr listenerClosed;
};

std::mutex gServerMu;
// Written once per handleAgentAuthed (once per agent process). Kept after
// serving stops: the shutdown handler may still be running on one of the
// server's connection tasks, and the server must not be destroyed there.
std::shared_ptr<InternalServer> gInternalServer;

std::shared_ptr<InternalServer> currentInternalServer() {
  std::lock_guard lk(gServerMu);
  return gInternalServer;
}

// ------------------------------------------------------------ handlers

net::Response versionText(net::Request&) {
  net::Response r;
  r.body = strprintf("quorvane agent - Version: %s, Built on %s", Version, BuildTime);
  return r;
}

net::Response memoryStatus(net::Request&) {
  net::Response r;
  r.headers.set("Content-Type", "application/json");
  r.body = memoryStatsJSON(readMemoryStats()) + "\n";
  return r;
}

// Closes the listener (and so the tunnel session), then waits until the
// connections are idle or the request's context ends.
void shutDownInternalServer(const ContextPtr& requestCtx) {
  auto st = currentInternalServer();
  if (!st) return;
  ContextPtr bound = Context::withCancel(requestCtx ? requestCtx : Context::background());
  uint64_t hook = st->listenerClosed->onCancel([bound] { bound->cancel(); });
  (void)st->server->shutdown(bound);
  st->listenerClosed->removeOnCancel(hook);
  bound->cancel();
}

net::HTTPHandler shutdownHandler(const ControlEnv& env) {
  return [env](net::Request& req) {
    net::Response r;
    r.body = "Shutting down";
    // The rest runs once the answer is on its way to the service.
    r.afterWrite = [env, reason = req.queryParam("reason"), ctx = req.context] {
      if (!reason.empty()) {
        logf("quorvane requested shutdown (%s)", reason.c_str());
      } else {
        logf("quorvane requested shutdown (No reason given)");
      }
      shutDownInternalServer(ctx);
      (env.clock ? env.clock : realClock())->sleepFor(std::chrono::seconds(1));
      if (env.exit) {
        env.exit(0);
      } else {
        exitProcess(0);
      }
    };
    return r;
  };
}

}  // namespace

bool registerControlHandler(const std::string& path, net::HTTPHandler handler) {
  if (!isRegistryPath(path)) return false;
  std::lock_guard lk(registryMu());
  if (handler) {
    registry()[path] = std::move(handler);
  } else {
    registry().erase(path);
  }
  return true;
}

net::HTTPServerOptions internalHTTPServerOptions(std::shared_ptr<Clock> connClock, TaskStarter startTask) {
  net::HTTPServerOptions o;
  o.workers = kControlWorkers;
  o.maxRequests = kControlMaxRequests;
  o.startTask = std::move(startTask);
  o.readTimeout = kControlReadTimeout;
  o.readHeaderTimeout = kControlReadHeaderTimeout;
  o.writeTimeout = kControlWriteTimeout;
  o.idleTimeout = kControlIdleTimeout;
  o.clock = connClock ? std::move(connClock) : realClock();
  return o;
}

std::shared_ptr<net::HTTPServer> internalHTTPServer() {
  auto st = currentInternalServer();
  return st ? st->server : nullptr;
}

net::HTTPHandler buildHTTPRouter(const StartedSession& session, const ControlEnv& env) {
  auto routes = std::make_shared<std::map<std::string, net::HTTPHandler>>();
  (*routes)["/"] = versionText;
  (*routes)["/status"] = memoryStatus;
  (*routes)["/shutdown"] = shutdownHandler(env);
  for (const char* p : {kPathMtr, kPathDNS, kPathProxyTCP}) (*routes)[p] = registeredOrNotBuilt(p);
  // A feature is on when its key is present, whatever its value.
  if (session.Features.contains("BGPRelay")) {
    for (const char* p : {kPathUpdateBGPRelaySessions, kPathUpdateIXIPList}) (*routes)[p] = registeredOrNotBuilt(p);
  }
  return [routes](net::Request& req) {
    auto it = routes->find(req.path());
    if (it == routes->end()) it = routes->find("/");
    return it->second(req);
  };
}

void handleAgentAuthed(const TunnelSession& tunnel, const StartedSession& session, const ControlEnv& env) {
  net::HTTPHandler router = buildHTTPRouter(session, env);

  auto st = std::make_shared<InternalServer>();
  st->server = std::make_shared<net::HTTPServer>(std::move(router), internalHTTPServerOptions(tunnel->clock(), env.startTask));
  st->listenerClosed = Context::withCancel(Context::background());
  std::shared_ptr<InternalServer> previous;
  {
    std::lock_guard lk(gServerMu);
    previous = std::exchange(gInternalServer, st);
  }
  previous.reset();  // waits for its connection tasks, outside the lock

  auto smux = std::make_shared<mux::SmuxListenerToFakeListener>(tunnel);
  auto listener = net::funcListener([smux] { return smux->accept(); },
                                    [smux, closed = st->listenerClosed] {
                                      (void)smux->close();
                                      closed->cancel();
                                    });
  Error why = st->server->serve(listener);
  logf("ending IHS: %s", why.message().c_str());
}

}  // namespace qv
