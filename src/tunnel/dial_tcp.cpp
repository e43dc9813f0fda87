#include <arpa/inet.h>
#include <netdb.h>

#include <thread>

#include "core/log.hpp"
#include "core/tcp.hpp"
#include "net/socks5.hpp"
#include "service/settings.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/handover.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {

namespace {

// The first byte of the address in its natural length (4 or 16 bytes).
bool firstByteIs255(const std::string& ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1 || inet_pton(AF_INET6, ip.c_str(), b) == 1) return b[0] == 255;
  return false;
}

// "host:port" resolved to "ip:port" (the first address found).
std::string resolveTCPAddr(const std::string& hostport, Error& err) {
  auto hp = splitHostPort(hostport);
  if (!hp) {
    err = hp.error();
    return hostport;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0 || !res) {
    err = Error::withText(ErrBadAddress, "lookup " + hp->first + ": " + gai_strerror(rc));
    return hostport;
  }
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  std::string out = hostport;
  if (getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0)
    out = joinHostPort(host, serv);
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::shared_ptr<targetedTCPTLSDialer> newOutboundTCPDialer(const std::string& localIP, const std::string& relayAddr,
                                                           const std::string& endpointUUID) {
  auto d = std::make_shared<targetedTCPTLSDialer>();
  bool keyLog = keyLogSwitch(KeyLogRule::SameAsVersion);
  d->localDialer.localIP = localIP;
  d->localDialer.serverName = relayServerName(endpointUUID);
  if (auto t = relayTLSContext(endpointUUID, keyLog))
    d->localDialer.tls = *t;
  else
    d->localDialer.tlsErr = t.error();
  d->remoteAddr = resolveTCPAddr(relayAddr, d->resolveErr);
  d->useSOCKS = firstByteIs255(localIP);
  return d;
}

std::string targetedTCPTLSDialer::Label() const {
  return joinHostPort(localDialer.localIP, "0") + "|" + remoteAddr;
}

Result<ConnPtr> targetedTCPTLSDialer::DialContext(const ContextPtr& ctx) {
  if (resolveErr) return fail(resolveErr);
  if (localDialer.tlsErr) return fail(localDialer.tlsErr);
  if (useSOCKS) return dialSOCKS(ctx);
  auto c = dialTCP(remoteAddr, ctx, localDialer.localIP);
  if (!c) {
    if (debugConnections()) logf("failed to dial to %s: %s", remoteAddr.c_str(), c.error().message().c_str());
    return fail(c.error());
  }
  auto t = net::tlsClient(*c, localDialer.tls, ctx, localDialer.serverName);
  if (!t) {
    // The handshake is part of the dial.
    if (debugConnections()) logf("failed to dial to %s: %s", remoteAddr.c_str(), t.error().message().c_str());
    return fail(t.error());
  }
  if (debugConnections()) logf("TCP Dialed to %s->%s", (*c)->localAddr().str().c_str(), remoteAddr.c_str());
  return ConnPtr(*t);
}

// Through the local SOCKS5 proxy, on a connect task of its own so that the
// dial gives up on time. The TLS handshake runs on that task too, bounded by
// the dial's context: a relay that never answers costs one dial, not a
// backend connection stuck in its first write.
Result<ConnPtr> targetedTCPTLSDialer::dialSOCKS(const ContextPtr& ctx) {
  const auto& s = serviceSettings();
  std::string proxy = s.socks5Address;
  std::optional<net::SOCKS5Auth> auth = net::SOCKS5Auth{s.socks5User, s.socks5Password};
  auto ho = std::make_shared<Handover>();
  // One task per dial through the proxy: a dialer dials once at a time, so
  // their number stays within the dialer list's.
  std::thread([ho, ctx, proxy, auth, target = remoteAddr, tls = localDialer.tls, name = localDialer.serverName] {
    auto c = net::dialSOCKS5(proxy, target, auth, ctx);
    if (!c) {
      ho->offer(fail(c.error()));
      return;
    }
    auto t = net::tlsClient(*c, tls, ctx, name);
    if (!t) {
      ho->offer(fail(t.error()));
      return;
    }
    ho->offer(ConnPtr(*t));
  }).detach();
  auto r = ho->await(ctx);
  if (!r) return fail(ctx->err());
  return std::move(*r);
}

}  // namespace qv::tunnel
