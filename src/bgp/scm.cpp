#include "bgp/scm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qv::bgp {

const ErrorKind errInvalidCmsgCount("invalid number of cmsgs received");
const ErrorKind errInvalidFdCount("invalid number of fds received");
const ErrorKind errCouldNotOpenFd("could not open fd");

namespace {

// The control buffer of the hand-off message on the worker's side.
constexpr size_t kHandoffControlBuffer = 128;
// The parent's first read is at most this long; the worker takes no more.
constexpr size_t kHandoffMaxData = 2048;
// How often and how long the parent tries to reach the worker's socket.
constexpr Duration kSendRetryEvery = std::chrono::milliseconds(100);
constexpr Duration kSendGiveUpAfter = std::chrono::seconds(10);
// A send to a worker that no longer reads must not hang the fork step.
constexpr int kSendTimeoutSeconds = 10;

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un sa;
  if (!unixSocketAddress(path, sa)) return fail(sysError("unix socket path " + path, ENAMETOOLONG));
  return sa;
}

// Milliseconds until `deadline` on the real clock, for poll(); 0 once passed.
int pollMillis(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits until fd is readable or the deadline passes.
Error waitReadable(int fd, TimePoint deadline) {
  for (;;) {
    int to = pollMillis(deadline);
    if (to == 0) return ErrTimeout;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, to);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (n > 0) return {};
  }
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

HandoffControl parseHandoffControl(std::span<const uint8_t> control) {
  HandoffControl out;
  size_t cmsgs = 0;
  bool notRights = false;
  // The kernel's layout: a cmsghdr whose cmsg_len counts itself and its
  // data, the data, then padding up to the alignment of the next header.
  // Headers are copied out, so the bytes need no particular alignment.
  for (size_t pos = 0; pos <= control.size() && control.size() - pos >= sizeof(cmsghdr);) {
    cmsghdr h;
    std::memcpy(&h, control.data() + pos, sizeof h);
    if (h.cmsg_len < CMSG_LEN(0) || h.cmsg_len > control.size() - pos) {
      out.err = sysError("parse socket control message", EINVAL);
      return out;
    }
    ++cmsgs;
    if (h.cmsg_level != SOL_SOCKET || h.cmsg_type != SCM_RIGHTS) {
      notRights = true;
    } else {
      const size_t count = (h.cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, control.data() + pos + CMSG_LEN(0) + i * sizeof(int), sizeof fd);
        out.fds.push_back(fd);
      }
    }
    pos += CMSG_ALIGN(h.cmsg_len);
  }
  if (cmsgs != 1) {
    out.err = errInvalidCmsgCount;
  } else if (notRights) {
    out.err = sysError("parse socket control message", EINVAL);
  } else if (out.fds.size() != 1) {
    out.err = errInvalidFdCount;
  }
  return out;
}

scmConn::scmConn(int fd) : fd_(fd) {}

scmConn::~scmConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<scmConn::Received> scmConn::ReadFD(TimePoint deadline) {
  if (auto e = waitReadable(fd_, deadline)) return fail(e);

  Received out;
  out.data.resize(kHandoffDataBuffer);
  alignas(cmsghdr) uint8_t control[kHandoffControlBuffer];
  iovec iov{out.data.data(), out.data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(sysError("recvmsg", errno));
  out.data.resize(static_cast<size_t>(n));

  // Every descriptor that came along is ours to close unless it is the one
  // we hand out, whatever else is wrong with the message.
  const size_t controlLen = std::min<size_t>(msg.msg_controllen, sizeof control);
  HandoffControl got = parseHandoffControl(std::span<const uint8_t>(control, controlLen));
  if (got.err) {
    closeAll(got.fds);
    return fail(got.err);
  }
  if (::fcntl(got.fds[0], F_GETFD) < 0) return fail(errCouldNotOpenFd);
  out.fd = got.fds[0];

  // A first read longer than our buffer does not fit the first message: the
  // parent sends everything in one go and then closes, so the hand-off is
  // whatever arrives up to the end of the connection.
  uint8_t more[kHandoffMaxData + 1];
  size_t have = 0;
  for (;;) {
    if (auto e = waitReadable(fd_, deadline)) {
      ::close(out.fd);
      return fail(e);
    }
    ssize_t r = ::recv(fd_, more + have, sizeof more - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(out.fd);
      return fail(sysError("read", err));
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
    if (out.data.size() + have > kHandoffMaxData) {
      ::close(out.fd);
      return fail(Error::withDetail(ErrShortBuffer, "hand-off longer than 2048 bytes"));
    }
  }
  out.data.insert(out.data.end(), more, more + have);
  return out;
}

scmListener::~scmListener() {
  close();
  ::close(fd_);
}

void scmListener::close() {
  // shutdown() wakes an accept() blocked on another task; the descriptor
  // itself goes with the destructor so its number is never reused under it.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<scmConn>> scmListener::Accept() {
  const uid_t self = ::geteuid();
  for (;;) {
    if (closed_) return fail(ErrClosed);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_) return fail(ErrClosed);
      return fail(sysError("accept", errno));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != self) {
      // Someone else's process: the router's socket only goes to our own.
      ::close(c);
      continue;
    }
    return std::make_unique<scmConn>(c);
  }
}

Result<std::unique_ptr<scmListener>> listenSCM(const std::string& path) {
  auto sa = unixAddress(path);
  if (!sa) return fail(sa.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + path, errno));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("bind " + path, err));
  }
  if (::listen(fd, SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(sysError("listen " + path, err));
  }
  return std::unique_ptr<scmListener>(new scmListener(fd, path));
}

Error sendSocket(const std::string& path, const Bytes& data, SocketConn& router,
                 const std::shared_ptr<Clock>& clock) {
  auto sa = unixAddress(path);
  if (!sa) return sa.error();

  const TimePoint start = clock->now();
  int fd = -1;
  for (;;) {
    clock->sleepFor(kSendRetryEvery);
    // The worker had its chance; it runs into its own time limit.
    if (clock->now() - start > kSendGiveUpAfter) return {};
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0) break;
    ::close(fd);
    fd = -1;
  }
  timeval tv{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  int dup = ::fcntl(router.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    int err = errno;
    ::close(fd);
    return sysError("dup", err);
  }

  // A descriptor needs at least one byte of data to travel on a stream
  // socket; an empty first read (which a read never returns) goes as one
  // zero byte.
  static const uint8_t kZero = 0;
  const uint8_t* p = data.empty() ? &kZero : data.data();
  const size_t len = data.empty() ? 1 : data.size();

  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<uint8_t*>(p), len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &dup, sizeof dup);

  Error err;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err = sysError("sendmsg", errno);
  } else {
    // The rest of a long first read, should the socket have taken only part.
    size_t done = static_cast<size_t>(n);
    while (done < len) {
      ssize_t w = ::send(fd, p + done, len - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = sysError("write", errno);
        break;
      }
      done += static_cast<size_t>(w);
    }
  }
  ::close(dup);
  ::close(fd);
  return err;
}

}  // namespace qv::bgp
