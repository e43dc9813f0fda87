/*
 * Passes one message per connection over a Unix socket. The listener accepts from any local user
 * and reports the sender's uid with the message, leaving the judgement to onMessage; the sender
 * instead checks the listener's uid before it writes. Connections are served one after another on
 * the calling thread, so a slow onMessage holds up the next one, and cancelling ctx wakes the wait
 * through an eventfd.
 */
#include "service/handoff.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/tcp.hpp"

namespace qv {
namespace {

// Reads one message: up to the first line feed, the end of the stream, the
// size limit or the time limit, whichever comes first.
std::string readMessage(SocketConn& conn) {
  // Set once as a fixed point in time, so a sender trickling bytes can't extend its turn.
  conn.setReadDeadline(std::chrono::steady_clock::now() + kHandoffReadTimeout);
  std::string msg;
  uint8_t buf[4096];
  while (msg.size() < kHandoffMaxMessage) {
    auto n = conn.read(buf);
    if (!n) break;
    msg.append(reinterpret_cast<const char*>(buf), *n);
    if (auto nl = msg.find('\n'); nl != std::string::npos) break;
  }
  return msg;
}

}  // namespace

Error serveHandoff(const std::string& path, const ContextPtr& ctx,
                   const std::function<void(std::string_view, uid_t)>& onMessage) {
  ::unlink(path.c_str());
  sockaddr_un sa;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Error listenErr;
  if (fd < 0) {
    listenErr = sysError("socket", errno);
  } else if (!unixSocketAddress(path, sa)) {
    listenErr = sysError("listen unix " + path, ENAMETOOLONG);
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    listenErr = sysError("listen unix " + path + ": bind", errno);
  } else if (::listen(fd, 16) != 0) {
    listenErr = sysError("listen unix " + path, errno);
  }
  // Any local account may hand us an identity; done even when listening failed.
  ::chmod(path.c_str(), 0777);
  if (listenErr) {
    if (fd >= 0) ::close(fd);
    return listenErr;
  }

  // poll waits without a timeout, so cancellation needs a descriptor of its own to make it return.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto hook = ctx->onCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
  });
  while (!ctx->done()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before accepting, so cancellation wins over a connection that is already waiting.
    if (fds[1].revents) break;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;  // an accept error only skips that connection
    ucred cred{};
    socklen_t len = sizeof cred;
    // Marks an unknown sender when the credentials can't be read; starting from 0 would make it
    // look like root.
    uid_t sender = static_cast<uid_t>(-1);
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) sender = cred.uid;
    SocketConn conn(c, "unix");
    std::string msg = readMessage(conn);
    conn.close();
    onMessage(msg, sender);
  }
  // The hook goes before wake is closed; otherwise a late cancellation could write to a descriptor
  // number already reused for something else.
  ctx->removeOnCancel(hook);
  ::close(wake);
  ::close(fd);
  return {};
}

// A missing or empty serviceHome adds no one: only root and our own real and effective users
// remain.
bool handoffPeerTrusted(uid_t peer, const std::string& serviceHome) {
  if (peer == 0 || peer == ::geteuid() || peer == ::getuid()) return true;
  struct stat st {};
  return !serviceHome.empty() && ::stat(serviceHome.c_str(), &st) == 0 && st.st_uid == peer;
}

HandoffResult sendHandoff(const std::string& path, std::string_view message, const std::string& serviceHome,
                          uid_t* peerUid) {
  sockaddr_un sa;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = fd >= 0 && unixSocketAddress(path, sa) && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!connected) {
    if (fd >= 0) ::close(fd);
    struct stat st {};
    // lstat doesn't follow links, so a dangling symbolic link still counts as something at the
    // path.
    return ::lstat(path.c_str(), &st) == 0 ? HandoffResult::NotConnected : HandoffResult::NoListener;
  }
  SocketConn conn(fd, "unix");
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return HandoffResult::Untrusted;
  if (peerUid) *peerUid = cred.uid;
  if (!handoffPeerTrusted(cred.uid, serviceHome)) return HandoffResult::Untrusted;
  conn.setWriteDeadline(std::chrono::steady_clock::now() + kHandoffReadTimeout);
  if (writeAll(conn, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()))) {
    return HandoffResult::WriteFailed;
  }
  return HandoffResult::Sent;
}

}  // namespace qv
