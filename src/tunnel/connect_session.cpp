/*
 * Builds the agent's tunnel to the service, and lets the process wait for its last bytes to leave.
 * Relays and local addresses become a list of dialer plans, the plans become dialers, and a single
 * FCConn over all of them carries an SCTP association whose stream feeds the multiplexer. A
 * watcher task runs beside the assembly from its first step and ends the process if the time limit
 * passes. Each layer is closed by hand on failure until the multiplexer exists; after that,
 * closing the tunnel session takes down everything below it. The last accepted association is kept
 * behind a mutex as a weak reference, which the drain at process end reads.
 */
#include "tunnel/connect_session.hpp"
#include "tunnel/health.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include "control/globals.hpp"
#include "core/channel.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "mux/session.hpp"
#include "net/http.hpp"
#include "sctp/socket/association.hpp"
#include "service/session.hpp"
#include "service/settings.hpp"
#include "tunnel/buf_backed.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/fcconn.hpp"
#include "tunnel/probe.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {

const ErrorKind errNoBackendConnections("unable to establish any backend connections");

std::string describe(const DialerSpec& d) {
  const char* k = d.kind == DialerSpec::Kind::TCP ? "tcp" : d.kind == DialerSpec::Kind::SCTP ? "sctp" : "wss";
  return strprintf("%s from %s to %s", k, d.localIP.c_str(), d.target.c_str());
}

// A failed query gives nullopt, which planDialers answers with 0.0.0.0. An empty list is a
// different result: it leaves no local address to dial from, so only SOCKS5 entries can follow.
InterfaceAddrs listInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer must be checked before
    // the family is read.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// An IP address text taken apart: its family and whether it may carry a
// relay connection (loopback and link-local unicast may not).
struct ParsedIP {
  bool v4 = false;
  bool usable = false;
};

std::optional<ParsedIP> parseIP(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    uint32_t h = ntohl(a4.s_addr);
    bool loopback = (h >> 24) == 127;
    bool linkLocal = (h >> 16) == 0xa9fe;  // 169.254.0.0/16
    return ParsedIP{true, !loopback && !linkLocal};
  }
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    // An IPv4-mapped address counts as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
      // Recurses once at most: buf now holds dotted IPv4 text, which the first branch accepts. The
      // loopback and link-local tests therefore apply to mapped addresses too.
      return parseIP(buf);
    }
    bool loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    bool linkLocal = IN6_IS_ADDR_LINKLOCAL(&a6);
    return ParsedIP{false, !loopback && !linkLocal};
  }
  return std::nullopt;
}

// The 60-second watcher: a task that waits for the cancel message on a
// one-place queue or for the time limit, whichever comes first.
class AssemblyWatcher {
 public:
  // The deadline is fixed before the task starts, so a slow thread start doesn't lengthen the
  // limit. The task uses members of this object, which is why task_ is declared last and the
  // destructor joins it.
  AssemblyWatcher(const ConnectEnv& env) : cancel_(1, env.clock) {
    auto deadline = env.clock->now() + env.timeLimit;
    std::function<void(int)> exit = env.exit ? env.exit : [](int status) { exitProcess(status); };
    task_ = std::thread([this, deadline, exit] {
      if (cancel_.recvUntil(deadline)) return;
      logf("Took too long to connect to infra!");
      exit(1);
      // Only a test's exit returns: abandon the assembly.
      std::lock_guard lk(mu_);
      // Set under the same lock that watch() takes, so the FCConn is closed in either order: here
      // if it was already registered, or in watch() if it arrives after the limit.
      expired_ = true;
      if (fcc_) fcc_->close();
    });
  }
  // Every return from connectSession sends the cancel message.
  ~AssemblyWatcher() {
    // This is the only sender on a one-place queue, so there is room for the message. If the limit
    // has already passed, it stays unread and the join waits for the expiry path to finish.
    cancel_.trySend(true);
    task_.join();
  }
  // The FCConn to close should the time limit pass with the process alive.
  void watch(std::shared_ptr<FCConn> fcc) {
    std::lock_guard lk(mu_);
    fcc_ = std::move(fcc);
    if (expired_) fcc_->close();
  }

 private:
  Channel<bool> cancel_;
  std::mutex mu_;
  std::shared_ptr<FCConn> fcc_;
  bool expired_ = false;
  std::thread task_;
};

// The connection under the multiplexer: the SCTP stream read through its
// buffer. Closing it (the tunnel session's close) also takes the association
// and the FCConn down, so nothing of a closed tunnel keeps redialling; that
// happens on a task of its own once what was written has left (at most 2 s
// later), so a last answer (the shutdown's) still reaches the service.
class TunnelBottom final : public Conn, public WrappingConn {
 public:
  TunnelBottom(std::shared_ptr<BufferBackedIOReadWriteCloser> rwc, std::shared_ptr<sctp::Association> assoc)
      : rwc_(std::move(rwc)), assoc_(std::move(assoc)) {}
  // Destroying a joinable std::thread terminates the process, so this waits for the closer, which
  // may still be draining for up to kDrainLimit.
  ~TunnelBottom() override {
    if (closer_.joinable()) closer_.join();
  }
  Result<size_t> read(std::span<uint8_t> buf) override { return rwc_->read(buf); }
  Result<size_t> write(std::span<const uint8_t> buf) override { return rwc_->write(buf); }
  bool canWriteWithoutWaiting(size_t n) const override { return rwc_->canWriteWithoutWaiting(n); }
  Error close() override {
    Error e = rwc_->close();
    std::lock_guard lk(mu_);
    // A joinable closer_ doubles as the mark that teardown has begun, so repeated closes start one
    // task only. The task holds its own reference to the association and doesn't touch this
    // object.
    if (!closer_.joinable()) {
      closer_ = std::thread([assoc = assoc_] {
        auto until = std::chrono::steady_clock::now() + kDrainLimit;
        while (assoc->bufferedAmount() > 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)assoc->Close();  // closes the FCConn too
      });
    }
    return e;
  }
  Error setReadDeadline(TimePoint t) override { return rwc_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return rwc_->setWriteDeadline(t); }
  Addr localAddr() const override { return rwc_->localAddr(); }
  Addr remoteAddr() const override { return rwc_->remoteAddr(); }
  ConnPtr underlying() const override { return rwc_; }

 private:
  static constexpr Duration kDrainLimit = std::chrono::seconds(2);
  std::shared_ptr<BufferBackedIOReadWriteCloser> rwc_;
  std::shared_ptr<sctp::Association> assoc_;
  std::mutex mu_;
  std::thread closer_;
};

// The association of this process's last assembled tunnel (one per agent
// or worker run), for the drain before the process ends.
std::mutex lastAssocMu;
// Weak, so remembering the association doesn't prolong its life; once the tunnel is gone,
// drainTunnel finds nothing to wait for.
std::weak_ptr<sctp::Association> lastAssoc;

std::string shortestReal(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

}  // namespace

// List order is relay order, then local address order. For example, a tcp relay given by IPv4
// address, with SOCKS5 allowed and local addresses of loopback, one private IPv4 and one global
// IPv6, yields two entries: the SOCKS5 route, then the private IPv4.
std::vector<DialerSpec> planDialers(const sessionConfig& session, bool allowWeird, bool socks5Allowed,
                                    const InterfaceAddrs& localAddrs) {
  std::vector<DialerSpec> out;
  for (const auto& relay : session.RelayList) {
    if (relay.Weird && !allowWeird) continue;
    auto u = net::parseURL(relay.URI);
    if (!u) {
      logf("unparseable relay URI: %s / %s", relay.URI.c_str(), u.error().message().c_str());
      continue;
    }
    // Every scheme needs an explicit port.
    auto hp = splitHostPort(u->hostHeader());
    if (!hp) {
      logf("unparseable relay host: %s / %s", relay.URI.c_str(), hp.error().message().c_str());
      continue;
    }
    const std::string& scheme = u->scheme;  // already lower case
    const std::string relayAddr = joinHostPort(hp->first, hp->second);
    auto relayIP = parseIP(hp->first);
    // False for a host name as well, so a named tcp or sctp relay is paired with IPv6 local
    // addresses only.
    const bool relayIs4 = relayIP && relayIP->v4;

    // Comes before the interface list is looked at, so this route is planned even when the list is
    // missing or empty.
    if (scheme == "tcp" && socks5Allowed) out.push_back({DialerSpec::Kind::TCP, "255.255.255.255", relayAddr});

    if (!localAddrs) {
      if (scheme == "tcp") out.push_back({DialerSpec::Kind::TCP, "0.0.0.0", relayAddr});
      if (scheme == "sctp") out.push_back({DialerSpec::Kind::SCTP, "0.0.0.0", relayAddr});
      if (scheme == "wss") out.push_back({DialerSpec::Kind::Websocket, "0.0.0.0", relay.URI});
      continue;
    }
    for (const auto& local : *localAddrs) {
      auto ip = parseIP(local);
      if (!ip || !ip->usable) continue;
      // Handled ahead of the family check, since a websocket relay is tried from every usable
      // local address; its target is the whole URI, not host and port.
      if (scheme == "wss") {
        out.push_back({DialerSpec::Kind::Websocket, local, relay.URI});
        continue;
      }
      if (scheme != "tcp" && scheme != "sctp") continue;
      if (ip->v4 != relayIs4) continue;
      out.push_back({scheme == "tcp" ? DialerSpec::Kind::TCP : DialerSpec::Kind::SCTP, local, relayAddr});
    }
  }
  return out;
}

// Yields one dialer per plan entry, in the same order.
std::vector<DialerPtr> makeDialers(const std::vector<DialerSpec>& plan, const std::string& endpointUUID) {
  std::vector<DialerPtr> out;
  out.reserve(plan.size());
  for (const auto& d : plan) {
    switch (d.kind) {
      case DialerSpec::Kind::TCP:
        out.push_back(newOutboundTCPDialer(d.localIP, d.target, endpointUUID));
        break;
      case DialerSpec::Kind::SCTP:
        out.push_back(newOutboundSCTPTLSDialer(d.localIP, d.target, endpointUUID));
        break;
      case DialerSpec::Kind::Websocket:
        out.push_back(newOutboundWsDialer(d.localIP, d.target, endpointUUID));
        break;
    }
  }
  return out;
}

// The watcher is the first local and so the last destroyed: the time limit covers every step
// below, and each return path cancels it.
Result<TunnelSession> connectSession(const LocalConfig& cfg, const sessionConfig& session, const ConnectEnv& env) {
  AssemblyWatcher watcher(env);
  auto progress = env.progress ? env.progress : [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };

  auto pool = buildDialTLSCertPool(session.CACerts);
  if (!pool) return fail(pool.error());
  setDialTLSCertPool(*pool);

  if (debugConnectionFlag) logf("Temp Session UUID: %s", session.EndpointUUID.c_str());
  const bool socks5Allowed = markerExists(kSocks5Marker);

  progress("\nConnecting to infra [BUILD] ");
  auto localAddrs = env.interfaceAddrs ? env.interfaceAddrs() : listInterfaceAddrs();
  auto plan = planDialers(session, allowWeirdConnectionFlags, socks5Allowed, localAddrs);
  auto dialers = env.dialers ? env.dialers(plan, session.EndpointUUID) : makeDialers(plan, session.EndpointUUID);
  if (debugConnectionFlag) {
    for (const auto& d : dialers) logf("relay dialer: %s", d->Label().c_str());
  }

  size_t working = 0;
  // Only the count is used, for the progress marker. The FCConn still gets every dialer, and a
  // count of 0, also shown when the probe is skipped, doesn't stop the assembly.
  if (!flagFasterStart) working = findAllWorkingDialersFast(dialers).size();
  progress(strprintf("[FCC-SCTP] (%zu) ", working));

  if (allowedSlowDial()) setDialTimeout(std::chrono::seconds(15));

  auto fcc = FCConn::NewFrameConcatConn(dialers);
  if (!fcc) return fail(errNoBackendConnections);
  // Registered as soon as it exists, so an expiry during any later step closes it; if the limit
  // has already passed, this call closes it at once.
  watcher.watch(fcc);

  const bool traceSCTP = backgroundFlag && (debugConnectionFlag || markerExists(kAggressiveSCTPLoggingMarker));
  sctp::Config sc;
  sc.NetConn = fcc;
  sc.MaxReceiveBufferSize = kTunnelSCTPReceiveBuffer;
  sc.LoggerFactory = newDefaultLoggerFactory(traceSCTP ? LogLevel::Trace : LogLevel::Error);
  auto assoc = sctp::Association::Client(std::move(sc));
  if (!assoc) {
    // No association exists yet to close the FCConn, so it is closed here directly.
    fcc->close();
    return fail(assoc.error());
  }
  if (debugConnectionFlag) progress(strprintf("SCTP(%u -%s) ", (*assoc)->MTU(), shortestReal((*assoc)->SRTT()).c_str()));

  auto stream = (*assoc)->OpenStream(kTunnelSCTPStream, sctp::PayloadProtocolIdentifier(kTunnelSCTPPPI));
  // A failed assembly leaves nothing running behind it: the association and
  // the FCConn's reconnect tasks end with it.
  auto abandon = [&](Error e) -> Result<TunnelSession> {
    (void)(*assoc)->Close();
    fcc->close();
    return fail(e);
  };
  if (!stream) return abandon(stream.error());
  (*stream)->SetReliabilityParams(false, sctp::ReliabilityTypeReliable, 0);
  progress("[MULTIPLEX] ");

  // From here on the tunnel session's close takes the association and the
  // FCConn down (TunnelBottom).
  auto rwc = std::make_shared<BufferBackedIOReadWriteCloser>(*stream);
  auto tunnel = mux::Session::client(std::make_shared<TunnelBottom>(rwc, *assoc));
  progress("[AUTH] ");

  auto authStream = tunnel->openStream();
  if (!authStream) {
    (void)tunnel->close();
    return fail(authStream.error());
  }
  // Closes the authentication stream on every return below, success included; the tunnel session
  // itself stays open when the service accepts.
  struct CloseOnReturn {
    mux::StreamPtr s;
    ~CloseOnReturn() { (void)s->close(); }
  } closeAuth{*authStream};

  std::string auth = strprintf("AUTH:%s|%s", cfg.UUID.c_str(), cfg.AuthToken.c_str());
  if (auto w = writeString(**authStream, auth); !w) {
    (void)tunnel->close();
    return fail(w.error());
  }
  std::vector<uint8_t> reply(kAuthReplyMax);
  auto n = (*authStream)->read(reply);
  // Judged on one read of exactly two bytes, so "OK" with a trailing newline (3 bytes) is refused.
  // A failed read also ends as errAuthRejected, not as its own error.
  if (n && *n == 2 && reply[0] == 'O' && reply[1] == 'K') {
    {
      std::lock_guard lk(lastAssocMu);
      // Recorded only after acceptance, so drainTunnel doesn't wait on an assembly that failed
      // authentication.
      lastAssoc = *assoc;
    }
    noteAssembledTunnel(plan, fcc, *assoc, tunnel);
    progress("[DONE] \n");
    return tunnel;
  }
  progress("[NOAUTH] \n");
  (void)tunnel->close();
  return fail(errAuthRejected);
}

// The lock covers only the copying of the reference, not the wait, and that reference keeps the
// association alive while it is polled. Returns at once when no tunnel is left.
void drainTunnel(Duration limit) {
  std::shared_ptr<sctp::Association> a;
  {
    std::lock_guard lk(lastAssocMu);
    a = lastAssoc.lock();
  }
  if (!a) return;
  auto until = std::chrono::steady_clock::now() + limit;
  // The state check ends the wait early once the association is no longer established; otherwise
  // data still buffered there could use up the whole limit.
  while (a->bufferedAmount() > 0 && a->state() == sctp::established && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace qv::tunnel
