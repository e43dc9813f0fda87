// Passing a router's socket from the listening agent to its relay worker
// over a Unix-domain stream socket (SCM_RIGHTS), with the router's first
// bytes beside it.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/error.hpp"
#include "core/tcp.hpp"

namespace qv::bgp {

extern const ErrorKind errInvalidCmsgCount;  // "invalid number of cmsgs received"
extern const ErrorKind errInvalidFdCount;    // "invalid number of fds received"
extern const ErrorKind errCouldNotOpenFd;    // "could not open fd"

// The data buffer of the hand-off message on the worker's side.
inline constexpr size_t kHandoffDataBuffer = 2000;

// What the control part of a received hand-off message carries.
struct HandoffControl {
  // Every descriptor found in SCM_RIGHTS messages, in order: the receiver
  // owns them all and must close those it does not keep, even on an error.
  std::vector<int> fds;
  // Why the message is refused; none means fds holds exactly one.
  Error err;
};

// Parses the control bytes of a hand-off message (what recvmsg filled in,
// msg_controllen long): the control messages must be well formed (a header
// whose length runs short of its own size or past the end is EINVAL), there
// must be exactly one (errInvalidCmsgCount), it must be SOL_SOCKET /
// SCM_RIGHTS (EINVAL otherwise) and carry exactly one descriptor
// (errInvalidFdCount). Only reads the bytes: the descriptors are numbers
// here, nothing is opened or closed.
HandoffControl parseHandoffControl(std::span<const uint8_t> control);

class scmConn {
 public:
  explicit scmConn(int fd);
  ~scmConn();
  scmConn(const scmConn&) = delete;
  scmConn& operator=(const scmConn&) = delete;

  struct Received {
    Bytes data;  // every byte the parent sent with the descriptor
    int fd = -1; // the received descriptor (the caller owns it)
  };
  // Receives the hand-off message: data and exactly one descriptor in
  // exactly one control message; bytes the parent sent after the first
  // message's buffer (a first read longer than 2000 bytes) are read on to
  // the end of the connection, bounded by `deadline`.
  Result<Received> ReadFD(TimePoint deadline);

 private:
  int fd_;
};

class scmListener {
 public:
  ~scmListener();
  scmListener(const scmListener&) = delete;
  scmListener& operator=(const scmListener&) = delete;
  // Accepts a connection from a process of this process's user id; others
  // are closed and the wait goes on.
  Result<std::unique_ptr<scmConn>> Accept();
  void close();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<scmListener>> listenSCM(const std::string& path);
  scmListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Removes whatever is at `path`, listens there and lets only the owner
// connect (0600).
Result<std::unique_ptr<scmListener>> listenSCM(const std::string& path);

// Connects to the worker's hand-off socket at `path` (retrying every 100 ms
// for up to 10 s of `clock`; giving up then is not an error) and sends
// `data` with a duplicate of the router's socket.
Error sendSocket(const std::string& path, const Bytes& data, SocketConn& router,
                 const std::shared_ptr<Clock>& clock = realClock());

}  // namespace qv::bgp
