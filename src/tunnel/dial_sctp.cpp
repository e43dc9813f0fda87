#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/tcp.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/handover.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {

namespace {

// From the kernel's SCTP socket API (linux/sctp.h), which the C library's
// headers do not carry.
constexpr int kSolSCTP = 132;
constexpr int kSCTPInitMsg = 2;
struct sctpInitMsg {
  uint16_t sinit_num_ostreams;
  uint16_t sinit_max_instreams;
  uint16_t sinit_max_attempts;
  uint16_t sinit_max_init_timeo;
};

constexpr Duration kDefaultSCTPDialLimit = std::chrono::seconds(5);

Result<sockaddr_storage> numericAddr(const std::string& host, const std::string& port, socklen_t& len) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res)
    return fail(Error::withText(ErrBadAddress, "address " + joinHostPort(host, port) + ": " + gai_strerror(rc)));
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

}  // namespace

Result<ConnPtr> dialKernelSCTP(const std::string& localIP, const std::string& remoteAddr) {
  auto hp = splitHostPort(remoteAddr);
  if (!hp) return fail(hp.error());
  socklen_t rlen = 0, llen = 0;
  auto remote = numericAddr(hp->first, hp->second, rlen);
  if (!remote) return fail(remote.error());
  auto local = numericAddr(localIP, "0", llen);
  if (!local) return fail(local.error());

  // One-to-one style association, 65,535 outbound streams asked for.
  int fd = ::socket(remote->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_SCTP);
  if (fd < 0) return fail(sysError("socket", errno));
  sctpInitMsg init{65535, 0, 0, 0};
  if (::setsockopt(fd, kSolSCTP, kSCTPInitMsg, &init, sizeof init) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("setsockopt SCTP_INITMSG", e));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*local), llen) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("bind", e));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*remote), rlen) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("connect", e));
  }
  // Plain writes on a one-to-one socket go out on stream 0 with payload
  // protocol identifier 0, one message each.
  return ConnPtr(std::make_shared<SocketConn>(fd, "sctp"));
}

std::shared_ptr<targetedSCTPTLSDialer> newOutboundSCTPTLSDialer(const std::string& localIP,
                                                                const std::string& relayAddr,
                                                                const std::string& endpointUUID) {
  auto d = std::make_shared<targetedSCTPTLSDialer>();
  d->remoteAddr = relayAddr;
  d->localAddr = localIP;
  d->endpointUUID = endpointUUID;
  return d;
}

std::string targetedSCTPTLSDialer::Label() const { return "SCTP " + remoteAddr; }

Result<ConnPtr> targetedSCTPTLSDialer::DialContext(const ContextPtr& ctx) {
  TimePoint deadline = ctx->deadline();
  if (deadline == kNoDeadline) deadline = ctx->clock()->now() + kDefaultSCTPDialLimit;
  auto dctx = Context::withDeadline(ctx, deadline);

  // The connect task only logs its failure; the dial then waits out its
  // deadline. Its error is kept so the caller can still recognise it.
  auto ho = std::make_shared<Handover>();
  auto why = std::make_shared<std::pair<std::mutex, Error>>();
  std::thread([ho, why, local = localAddr, remote = remoteAddr] {
    auto c = dialKernelSCTP(local, remote);
    if (!c) {
      if (debugConnections()) logf("failed to dial to %s: %s", remote.c_str(), c.error().message().c_str());
      std::lock_guard lk(why->first);
      why->second = c.error();
      return;
    }
    if (debugConnections()) logf("SCTP Dialed to %s->%s", (*c)->localAddr().str().c_str(), remote.c_str());
    ho->offer(std::move(c));
  }).detach();

  auto r = ho->await(dctx);
  if (!r) {
    // The caller's cancel is reported as such; anything else (also a wait
    // that saw the deadline pass before the contexts were told) is the
    // deadline.
    Error e = ctx->done() ? ctx->err() : Error();
    if (!e || e.is(ErrDeadlineExceeded)) {
      e = Error(ErrDeadlineExceeded).also(qv::ErrTimeout);
      std::lock_guard lk(why->first);
      if (why->second) e = e.also(why->second);
    }
    return fail(e);
  }
  if (!*r) return fail(r->error());
  auto cfg = relayTLSConfig(endpointUUID, keyLogSwitch(KeyLogRule::OtherThanVersion));
  auto t = net::tlsClient(**r, cfg, ctx);
  if (!t) return fail(t.error());
  return ConnPtr(*t);
}

}  // namespace qv::tunnel
