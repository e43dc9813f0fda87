/*
 * Implements TCP dialling, listening and stream I/O over non-blocking sockets that look blocking
 * to their callers. Each read or write tries the system call first and polls only when it would
 * block, watching an eventfd beside the socket. close() and the deadline setters store the new
 * state and then signal that eventfd, so a waiting task wakes and looks again. Dialling resolves
 * the host, tries its addresses in turn and lets the context cut the wait short by closing the
 * connection being made.
 */
#include "core/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/channel.hpp"

namespace qv {
namespace {

int64_t ticks(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint fromTicks(int64_t v) { return TimePoint(TimePoint::duration(v)); }

void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void drain(int efd) {
  uint64_t v;
  // The first read returns the counter and resets it to zero; the next fails with EAGAIN because
  // the eventfd is non-blocking, which ends the loop.
  while (::read(efd, &v, sizeof v) > 0) {
  }
}

// Milliseconds until `deadline` for poll(), -1 for none, rounded up.
int pollTimeout(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  // The cast rounds down, so 1 is added: 0.4 ms left gives 1, not 0, which the callers take as a
  // deadline already passed.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

// The name of interface `index`. Indexes belong to a network namespace:
// asked through the socket `fd`, the answer comes from the socket's own
// namespace, whichever the calling thread is in.
std::string interfaceName(uint32_t index, int fd) {
  ifreq ifr{};
  ifr.ifr_ifindex = static_cast<int>(index);
  if (fd >= 0 && ::ioctl(fd, SIOCGIFNAME, &ifr) == 0) return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  char name[IF_NAMESIZE] = {0};
  if (fd < 0 && if_indextoname(index, name)) return name;
  return std::to_string(index);
}

}  // namespace

bool unixSocketAddress(const std::string& path, sockaddr_un& out) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  // A path that fills sun_path is refused because no room would be left for the terminating NUL:
  // with 108 bytes, 107 characters is the longest.
  if (path.empty() || path.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, path.data(), path.size());
  return true;
}

std::string sockaddrToString(const void* sa, unsigned len, int fd) {
  const auto* s = static_cast<const sockaddr*>(sa);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (s->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return joinHostPort(buf, ntohs(in->sin_port));
  }
  if (s->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in = static_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    // A link-local peer is only reachable through its interface, so its text
    // carries the zone ("fe80::1%eth0"); the kernel sets a scope id for
    // those scopes only. An interface that has gone away keeps its number.
    if (in->sin6_scope_id != 0) host += '%' + interfaceName(in->sin6_scope_id, fd);
    return joinHostPort(host, ntohs(in->sin6_port));
  }
  if (s->sa_family == AF_UNIX) {
    const auto* un = static_cast<const sockaddr_un*>(sa);
    // An unnamed socket has a length that ends before sun_path and gives an empty text. Otherwise
    // strnlen stays within len, as the path need not be terminated.
    if (len > offsetof(sockaddr_un, sun_path))
      return std::string(un->sun_path, strnlen(un->sun_path, len - offsetof(sockaddr_un, sun_path)));
    return "";
  }
  return "";
}

// Takes ownership of fd. Reading and writing have separate eventfds, so a wake for one direction
// is not used up by a task waiting in the other.
SocketConn::SocketConn(int fd, std::string network)
    : fd_(fd),
      wakeRead_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wakeWrite_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      network_(std::move(network)),
      readDeadline_(ticks(kNoDeadline)),
      writeDeadline_(ticks(kNoDeadline)) {
  setNonBlocking(fd_);
}

SocketConn::~SocketConn() {
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void SocketConn::wake(Dir dir) {
  uint64_t one = 1;
  // The counter stays readable until drained, so a wake sent just before poll starts is not lost.
  [[maybe_unused]] auto r = ::write(dir == Dir::Read ? wakeRead_ : wakeWrite_, &one, sizeof one);
}

// Returns without error once the socket is ready, or with the reason the wait ended. The closed
// flag and the deadline are read afresh on each turn, since a wake only says that something
// changed.
Error SocketConn::waitReady(Dir dir) {
  int wfd = dir == Dir::Read ? wakeRead_ : wakeWrite_;
  for (;;) {
    if (closed_) return ErrClosed;
    TimePoint dl = fromTicks(dir == Dir::Read ? readDeadline_.load() : writeDeadline_.load());
    int to = pollTimeout(dl);
    if (to == 0) return ErrTimeout;
    pollfd p[2] = {{fd_, static_cast<short>(dir == Dir::Read ? POLLIN : POLLOUT), 0}, {wfd, POLLIN, 0}};
    int n = ::poll(p, 2, to);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (p[1].revents) drain(wfd);
    // Errors and hang-ups count as ready too; the caller's next recv or send reports them.
    if (p[0].revents) return {};
  }
}

Result<size_t> SocketConn::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_) return fail(ErrClosed);
    // Tested before recv, so a passed deadline fails even when data is waiting, unlike a pipe end,
    // which hands out buffered data first.
    if (pollTimeout(fromTicks(readDeadline_.load())) == 0) return fail(ErrTimeout);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // close() shuts the socket down, which also makes recv return 0; closed_ tells that from the
    // peer's end of stream.
    if (n == 0) return fail(closed_ ? Error(ErrClosed) : Error(ErrEOF));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("read", errno));
    if (auto e = waitReady(Dir::Read)) return fail(e);
  }
}

Result<size_t> SocketConn::write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return fail(ErrClosed);
    if (pollTimeout(fromTicks(writeDeadline_.load())) == 0) return fail(ErrTimeout);
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process. A short count is normal, so the loop sends the rest.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("write", errno));
    if (auto e = waitReady(Dir::Write)) return fail(e);
  }
  return done;
}

Error SocketConn::close() {
  if (closed_.exchange(true)) return ErrClosed;
  // The descriptor itself is released by the destructor, so a task still
  // inside read() never sees it reused.
  ::shutdown(fd_, SHUT_RDWR);
  wake(Dir::Read);
  wake(Dir::Write);
  return {};
}

Error SocketConn::closeWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return sysError("shutdown", errno);
  return {};
}

Error SocketConn::setReadDeadline(TimePoint t) {
  // Stored before the wake, or a waiting task could wake, see the old deadline and go back to
  // sleep.
  readDeadline_ = ticks(t);
  wake(Dir::Read);
  return {};
}

Error SocketConn::setWriteDeadline(TimePoint t) {
  writeDeadline_ = ticks(t);
  wake(Dir::Write);
  return {};
}

Addr SocketConn::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {network_, ""};
  return {network_, sockaddrToString(&ss, len, fd_)};
}

Addr SocketConn::remoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {network_, ""};
  return {network_, sockaddrToString(&ss, len, fd_)};
}

void AddrInfoFree::operator()(addrinfo* a) const {
  if (a) freeaddrinfo(a);
}

namespace {

Error lookupFailed(const std::string& host, int rc) {
  return Error::withText(ErrBadAddress, "lookup " + host + ": " + gai_strerror(rc));
}

// One lookup, its failure in words.
Result<AddrInfoPtr> lookupNow(const LookupFunc& lookup, const std::string& host, const std::string& port,
                              const addrinfo& hints) {
  addrinfo* res = nullptr;
  int rc = lookup(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(lookupFailed(host, rc));
  return AddrInfoPtr(res);
}

}  // namespace

Result<AddrInfoPtr> lookupHost(const std::string& host, const std::string& port, const addrinfo& hints,
                               const ContextPtr& ctx, const LookupFunc& lookup) {
  if (ctx && ctx->done()) return fail(ctx->err());
  // A numeric address needs no name server: answered here and now.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = lookup(host.c_str(), port.c_str(), &numeric, &res);
  if (rc == 0) return AddrInfoPtr(res);
  // EAI_NONAME here means the text is not a numeric address, so a real lookup follows; other
  // failures are final.
  if (rc != EAI_NONAME) return fail(lookupFailed(host, rc));
  if (!ctx) return lookupNow(lookup, host, port, hints);

  // The lookup's task hands its answer over without waiting; an answer
  // nobody takes any more is freed with the channel.
  auto answer = std::make_shared<Channel<Result<AddrInfoPtr>>>(1);
  try {
    // Everything is captured by value because the task can outlive this call when the context ends
    // first.
    std::thread([answer, host, port, hints, lookup] {
      answer->trySend(lookupNow(lookup, host, port, hints));
    }).detach();
  } catch (const std::system_error&) {
    // No task to be had: look it up here, unbounded, rather than not at all.
    return lookupNow(lookup, host, port, hints);
  }
  auto got = answer->recv(ctx);
  if (got) return std::move(*got);
  // The wait ends at the context's deadline, which the context itself may
  // not have marked yet.
  Error why = ctx->err();
  return fail(why ? why : Error(ErrDeadlineExceeded));
}

Result<std::shared_ptr<SocketConn>> dialTCP(const std::string& hostport, const ContextPtr& ctx,
                                            const std::string& localIP) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  if (ctx && ctx->done()) return fail(ctx->err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto found = lookupHost(hp->first, hp->second, hints, ctx);
  if (!found) {
    const Error& why = found.error();
    if (why.is(ErrDeadlineExceeded))
      return fail(Error::withText(ErrTimeout, "dial tcp " + hostport + ": i/o timeout").also(why));
    if (why.is(ErrCanceled))
      return fail(Error::withText(ErrCanceled, "dial tcp " + hostport + ": operation was canceled").also(why));
    return fail(Error::withText(ErrBadAddress, "dial tcp " + hostport + ": " + why.message()));
  }
  // From here the list is a raw pointer, freed by hand before each of the two returns below.
  addrinfo* res = found->release();
  Error last = Error::withText(ErrBadAddress, "dial tcp " + hostport + ": no addresses");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = sysError("socket", errno);
      continue;
    }
    if (!localIP.empty()) {
      // The local address is parsed in the candidate's family, so an IPv4 localIP fails for an
      // IPv6 candidate and the loop moves on to the next.
      addrinfo lh{};
      lh.ai_family = ai->ai_family;
      lh.ai_flags = AI_NUMERICHOST;
      addrinfo* lres = nullptr;
      if (getaddrinfo(localIP.c_str(), "0", &lh, &lres) != 0 || !lres ||
          ::bind(fd, lres->ai_addr, lres->ai_addrlen) != 0) {
        last = sysError("dial tcp " + hostport + ": bind", errno ? errno : EADDRNOTAVAIL);
        if (lres) freeaddrinfo(lres);
        ::close(fd);
        continue;
      }
      freeaddrinfo(lres);
    }
    // conn owns fd from here on, so a failed attempt needs no close of the descriptor by hand.
    auto conn = std::make_shared<SocketConn>(fd, "tcp");
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = sysError("dial tcp " + hostport, errno);
      continue;
    }
    // Wait for the connect, cut short by the context (its deadline fires
    // as a cancellation on the context's own clock).
    uint64_t hook = 0;
    // Closing sets the flag the loop below tests and shuts the socket down. The hook holds its own
    // reference, so conn stays alive while a cancellation is closing it.
    if (ctx) hook = ctx->onCancel([conn] { conn->close(); });
    Error e;
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      // The wait is cut into 50 ms slices so that a close is noticed even if the shutdown does not
      // wake poll.
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno == EINTR) continue;
      // Tested before the poll result, because the shutdown can make the socket look ready and a
      // cancelled dial would pass for a finished one.
      if (conn->isClosed()) {
        Error why = ctx ? ctx->err() : Error();
        if (why.is(ErrDeadlineExceeded))
          e = Error::withText(ErrTimeout, "dial tcp " + hostport + ": i/o timeout").also(why);
        else
          e = Error::withText(ErrCanceled, "dial tcp " + hostport + ": operation was canceled").also(why);
        break;
      }
      if (n > 0) {
        // Ready means the attempt has ended, well or badly; SO_ERROR holds the outcome, 0 for
        // connected.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr != 0) e = sysError("dial tcp " + hostport, soerr);
        break;
      }
    }
    // Removed before conn is handed out, so that a later end of the context does not close a
    // connection in use.
    if (ctx) ctx->removeOnCancel(hook);
    if (e) {
      last = e;
      conn->close();
      if (ctx && ctx->done()) break;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return conn;
  }
  freeaddrinfo(res);
  return fail(last);
}

TCPListener::TCPListener(int fd) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { setNonBlocking(fd_); }

TCPListener::~TCPListener() {
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<TCPListener>> TCPListener::listen(const std::string& hostport) {
  return listenWith(hostport, ListenOptions{});
}

Result<std::unique_ptr<TCPListener>> TCPListener::listenWith(const std::string& hostport, const ListenOptions& opts) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // With AI_PASSIVE a null host gives the wildcard address, so an empty host listens on all
  // interfaces.
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) return fail(Error::withText(ErrBadAddress, std::string("listen: ") + gai_strerror(rc)));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return fail(sysError("socket", errno));
  }
  int one = 1;
  // Both options must be set before bind, which is where they take effect.
  if (opts.reuseAddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (opts.v6Only && res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, opts.backlog) != 0) {
    // Saved first, as the clean-up calls may overwrite errno.
    int err = errno;
    freeaddrinfo(res);
    ::close(fd);
    return fail(sysError("listen tcp " + hostport, err));
  }
  freeaddrinfo(res);
  return std::make_unique<TCPListener>(fd);
}

Result<std::shared_ptr<SocketConn>> TCPListener::accept() {
  for (;;) {
    if (closed_) return fail(ErrClosed);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<SocketConn>(c, "tcp");
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("accept", errno));
    // The wait has no timeout, so close() must signal wake_ to end it.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return fail(sysError("poll", errno));
  }
}

void TCPListener::close() {
  // The flag is set before the signal so that a woken accept() sees it. wake_ is never drained, so
  // every task blocked in accept() returns, and the socket stays open until the destructor.
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
}

Addr TCPListener::addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return {"tcp", sockaddrToString(&ss, len, fd_)};
}

// Reads the port back from the socket, so after listening on port 0 it gives the one the system
// chose.
uint16_t TCPListener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace qv
