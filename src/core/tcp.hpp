// TCP connections and listeners on the connection abstraction.
#pragma once

#include <netdb.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/conn.hpp"
#include "core/context.hpp"

namespace qv {

// A socket-backed connection (TCP or Unix stream). Blocking calls poll the
// socket together with per-direction wake-up descriptors, so close() and a
// changed deadline take effect at once.
class SocketConn : public Conn {
 public:
  // Takes ownership of fd (any stream socket). `network` names it in Addr.
  SocketConn(int fd, std::string network);
  ~SocketConn() override;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Error setReadDeadline(TimePoint t) override;
  Error setWriteDeadline(TimePoint t) override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;

  // Half-close of the sending direction (TCP FIN).
  Error closeWrite();
  int fd() const { return fd_; }
  bool isClosed() const { return closed_.load(); }

 private:
  enum class Dir { Read, Write };
  // Waits until the socket is ready in `dir`; ErrTimeout / ErrClosed.
  Error waitReady(Dir dir);
  void wake(Dir dir);

  int fd_;
  int wakeRead_, wakeWrite_;
  std::string network_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_, writeDeadline_;  // steady_clock ticks
  mutable std::mutex addrMu_;
};

// A getaddrinfo result, freed with freeaddrinfo.
struct AddrInfoFree {
  void operator()(addrinfo* a) const;
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;
// The lookup itself, as getaddrinfo (tests give a slow one).
using LookupFunc = std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** res)>;

// getaddrinfo within the context: a name that is not a numeric address is
// looked up on a task of its own, so a name server that does not answer
// costs no more than the context allows (the lookup then finishes on its
// task and its answer is dropped). Fails with "lookup <host>: <reason>" or,
// when the context ended first, with its error.
Result<AddrInfoPtr> lookupHost(const std::string& host, const std::string& port, const addrinfo& hints,
                               const ContextPtr& ctx, const LookupFunc& lookup = ::getaddrinfo);

// Dials "host:port" over TCP; the context bounds resolution and connect.
// `localIP`, when non-empty, binds the socket to that source address first.
Result<std::shared_ptr<SocketConn>> dialTCP(const std::string& hostport, const ContextPtr& ctx,
                                            const std::string& localIP = "");

// How a listening socket is set up before it binds.
struct ListenOptions {
  // An IPv6 socket takes IPv6 only, so an IPv4 socket may share its port.
  bool v6Only = false;
  // The port can be bound again at once after a previous listener closed.
  bool reuseAddr = true;
  int backlog = 128;  // SOMAXCONN for the system's maximum
};

class TCPListener {
 public:
  // Listens on "host:port" (port 0 picks one).
  static Result<std::unique_ptr<TCPListener>> listen(const std::string& hostport);
  static Result<std::unique_ptr<TCPListener>> listenWith(const std::string& hostport, const ListenOptions& opts);
  explicit TCPListener(int fd);
  ~TCPListener();
  // Blocks until a connection arrives or close() is called (ErrClosed).
  Result<std::shared_ptr<SocketConn>> accept();
  void close();
  Addr addr() const;
  int fd() const { return fd_; }
  uint16_t port() const;

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

// Formats a socket address as "ip:port" ("[v6]:port", "[fe80::1%eth0]:port"
// for a peer with a scope id). `fd`, the socket the address belongs to,
// names the interface in the socket's network namespace; without it the
// calling thread's namespace is asked.
std::string sockaddrToString(const void* sa, unsigned len, int fd = -1);

// The address of the Unix-domain socket at `path`; false when the path is
// empty or too long for a socket address.
bool unixSocketAddress(const std::string& path, sockaddr_un& out);

}  // namespace qv
