#include <mutex>

#include "core/log.hpp"
#include "core/tcp.hpp"
#include "net/websocket.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {

namespace {

// The outer TLS of the websocket relays (not verified), made once per key
// log choice and shared by every websocket dialer.
Result<std::shared_ptr<const net::TLSContext>> outerContext(bool keyLog) {
  static std::mutex mu;
  static std::shared_ptr<const net::TLSContext> made[2];
  std::lock_guard lk(mu);
  auto& c = made[keyLog ? 1 : 0];
  if (c) return c;
  net::TLSConfig outer;
  outer.insecureSkipVerify = true;
  if (keyLog) outer.keyLog = stderrKeyLog();
  auto o = net::TLSContext::make(outer, net::TLSRole::Client);
  if (o) c = *o;
  return o;
}

}  // namespace

std::shared_ptr<targetedWsTLSDialer> newOutboundWsDialer(const std::string& localIP, const std::string& relayURL,
                                                         const std::string& endpointUUID) {
  auto d = std::make_shared<targetedWsTLSDialer>();
  if (auto u = net::parseURL(relayURL))
    d->path = u->str();
  else
    d->path = relayURL;
  bool keyLog = keyLogSwitch(KeyLogRule::SameAsVersion);
  d->innerServerName = relayServerName(endpointUUID);
  auto o = outerContext(keyLog);
  auto i = relayTLSContext(endpointUUID, keyLog);
  if (o) d->outerConfig = *o;
  if (i) d->innerConfig = *i;
  if (!o) d->configErr = o.error();
  if (!i) d->configErr = i.error();
  d->outerDialer.localIP = localIP;
  return d;
}

std::string targetedWsTLSDialer::Label() const { return "websocket to " + path; }

Result<ConnPtr> targetedWsTLSDialer::DialContext(const ContextPtr& ctx) {
  auto u = net::parseURL(path);
  if (!u) return fail(u.error());
  if (configErr) return fail(configErr);
  net::URL originURL = *u;
  originURL.scheme = "https";

  // The outer connection: TCP and TLS (not verified), within 1 second.
  auto octx = Context::withTimeout(ctx, outerDialer.timeout);
  auto tcp = dialTCP(u->hostport(), octx, outerDialer.localIP);
  if (!tcp) return fail(tcp.error());
  auto outer = net::tlsClient(*tcp, outerConfig, octx, u->host);
  if (!outer) return fail(outer.error());
  octx->cancel();

  // The websocket handshake has no limit of its own; the dial's context
  // still bounds it.
  auto ws = net::WsConn::clientHandshake(*outer, *u, originURL.str(), ctx);
  if (!ws) return fail(ws.error());

  // The relay's TLS inside the websocket. On failure the websocket and the
  // outer connection beneath it are closed.
  auto inner = net::tlsClient(*ws, innerConfig, ctx, innerServerName);
  if (!inner) return fail(inner.error());
  return ConnPtr(*inner);
}

}  // namespace qv::tunnel
