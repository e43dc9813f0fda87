#include "diag/proxy_tcp.hpp"

#include <openssl/rand.h>

#include <vector>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/on_exit.hpp"
#include "core/strfmt.hpp"
#include "core/task.hpp"
#include "core/tcp.hpp"

namespace qv::diag {

namespace {

// One TCP read becomes one message; the same size the other way.
constexpr size_t kCopyChunk = 32 * 1024;

bool sendText(net::WsConn& ws, std::string_view s) { return writeString(ws, s).has_value(); }

Result<ConnPtr> dialTarget(const ProxyTCPOptions& o, const std::string& target, const ContextPtr& ctx) {
  if (o.dial) return o.dial(target, ctx);
  auto c = dialTCP(target, ctx);
  if (!c) return fail(c.error());
  return ConnPtr(*c);
}

}  // namespace

net::Response handleProxyViaAgentRequest(net::Request& req, const ProxyTCPOptions& opts) {
  auto up = net::websocketUpgrade(req);
  if (!up) {
    net::Response r;
    r.status = 400;
    r.body = "not a websocket handshake\n";
    return r;
  }
  // The service names where it calls from; anything that is not a URL is
  // refused before the proxy is even considered.
  if (!net::parseURL(req.headers.get("Origin"))) {
    net::Response r;
    r.status = 403;
    return r;
  }
  up->hijack = [opts, target = req.queryParam("target"), userAgent = req.headers.get("User-Agent"),
                ctx = req.context](ConnPtr conn, std::string buffered) {
    auto ws = std::make_shared<net::WsConn>(std::move(conn), net::WsRole::Server, net::WsOpcode::Text, buffered);
    proxyViaAgent(ws, target, userAgent, ctx, opts);
  };
  return *up;
}

void proxyViaAgent(const std::shared_ptr<net::WsConn>& ws, const std::string& target, const std::string& userAgent,
                   const ContextPtr& reqCtx, const ProxyTCPOptions& opts) {
  // Last exit step, whatever happens below.
  OnExit closeWs([&] { (void)ws->close(); });

  if (opts.disallow) {
    sendText(*ws, "FAIL:DISABLED\n");
    return;
  }

  std::string id;
  if (opts.verbose) {
    uint8_t raw[8] = {};
    (void)RAND_bytes(raw, sizeof raw);
    for (uint8_t b : raw) appendHexByte(id, b);
    logf("starting tcp proxy to %s, on request of %s. ID:%s", target.c_str(), userAgent.c_str(), id.c_str());
  }
  OnExit logEnd([&] {
    if (opts.verbose) logf("end of tcp proxy to %s, ID:%s", target.c_str(), id.c_str());
  });

  // The request's end (its stream, the server) ends everything: it gives
  // up a dial under way and raises the die event.
  auto ctx = Context::withCancel(reqCtx ? reqCtx : Context::background());
  auto die = std::make_shared<Event>(opts.clock);
  const uint64_t hook = ctx->onCancel([die] { die->fire(); });
  OnExit unhook([&] {
    ctx->removeOnCancel(hook);
    ctx->cancel();
  });

  auto dialed = dialTarget(opts, target, ctx);
  if (!dialed) {
    sendText(*ws, "FAIL:" + dialed.error().message() + "\n");
    return;
  }
  const ConnPtr tcp = *dialed;
  // First exit step.
  OnExit closeTCP([&] { (void)tcp->close(); });

  if (!sendText(*ws, "OK\n")) return;

  // Each copy task holds both ends; either ending raises the die event. A
  // task that cannot start ends the proxy like a failed copy would: the
  // process never ends over it.
  auto toTCPDone = std::make_shared<Event>(opts.clock);
  auto fromTCPDone = std::make_shared<Event>(opts.clock);
  const bool toTCPUp = startDetachedTask([ws, tcp, die, toTCPDone] {
    std::vector<uint8_t> buf(kCopyChunk);
    for (;;) {
      auto n = ws->read(buf);
      if (!n || writeAll(*tcp, std::span<const uint8_t>(buf.data(), *n))) break;
    }
    die->fire();
    toTCPDone->fire();
  });
  const bool fromTCPUp = toTCPUp && startDetachedTask([ws, tcp, die, fromTCPDone] {
    std::vector<uint8_t> buf(kCopyChunk);
    for (;;) {
      auto n = tcp->read(buf);
      if (!n || !ws->write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    die->fire();
    fromTCPDone->fire();
  });
  if (!toTCPUp || !fromTCPUp) {
    logf("tcp proxy to %s: cannot start a copy task", target.c_str());
    die->fire();
    if (!toTCPUp) toTCPDone->fire();
    fromTCPDone->fire();
  }

  die->wait();
  // Closing TCP stops its reader; the last chunk it took still reaches
  // the service unless the service stopped reading, so the close frame
  // follows it instead of being left out behind a busy writer. Closing the
  // websocket then stops the other task, and any writer still stuck.
  (void)tcp->close();
  (void)fromTCPDone->waitUntil(opts.clock->now() + opts.drainLimit);
  (void)ws->close();
  toTCPDone->wait();
  fromTCPDone->wait();
}

}  // namespace qv::diag
