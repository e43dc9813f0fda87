#include "core/log.hpp"
#include "core/tcp.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/ws_conn.hpp"

namespace qv::tunnel {

std::shared_ptr<targetedWsTLSDialer> newOutboundWsDialer(const std::string& localIP, const std::string& relayURL,
                                                         const std::string& endpointUUID) {
  auto d = std::make_shared<targetedWsTLSDialer>();
  if (auto u = net::parseURL(relayURL))
    d->path = u->str();
  else
    d->path = relayURL;
  bool keyLog = keyLogSwitch(KeyLogRule::SameAsVersion);
  net::TLSConfig outer;
  outer.insecureSkipVerify = true;
  if (keyLog) outer.keyLog = stderrKeyLog();
  auto inner = relayTLSConfig(endpointUUID, keyLog);
  d->innerServerName = inner.serverName;
  auto o = net::TLSContext::make(outer, net::TLSRole::Client);
  auto i = net::TLSContext::make(inner, net::TLSRole::Client);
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
  auto ws = WsConn::clientHandshake(*outer, *u, originURL.str(), ctx);
  if (!ws) return fail(ws.error());

  // The relay's TLS inside the websocket. On failure the websocket and the
  // outer connection beneath it are closed.
  auto inner = net::tlsClient(*ws, innerConfig, ctx, innerServerName);
  if (!inner) return fail(inner.error());
  return ConnPtr(*inner);
}

}  // namespace qv::tunnel
