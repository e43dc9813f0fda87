// The one connection abstraction shared by TCP, TLS, websocket, multiplexer
// and SCTP streams: read, write, close, deadlines, addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qv {

using Bytes = std::vector<uint8_t>;

struct Addr {
  std::string network;  // "tcp", "udp", "unix", "pipe", "sctp", ...
  std::string address;  // "host:port" (IPv6 hosts in brackets) or a path
  const std::string& str() const { return address; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte. At the end of the stream returns ErrEOF; after a
  // passed read deadline returns an error that is ErrTimeout.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of buf or fails (the count says how much left before failing).
  virtual Result<size_t> write(std::span<const uint8_t> buf) = 0;
  // Writes each message with its own write, in order, stopping at the first
  // failure. A message-preserving connection may take the whole batch at
  // once (one lock, one wake-up) instead.
  virtual Error writeMessages(std::span<const std::span<const uint8_t>> msgs) {
    for (auto m : msgs)
      if (auto r = write(m); !r) return r.error();
    return {};
  }
  // Reads one or more whole messages into buf, back to back, and appends
  // each one's length to `sizes` (cleared first); none is longer than
  // `maxEach`. A message-preserving connection may hand over everything
  // waiting at once (one lock, one wake-up): a message that does not fit is
  // left for the next call, unless it is the first, which then fails as
  // read would. It gives up at `deadline` (kNoDeadline: never) with an error
  // that is ErrTimeout when nothing arrived by then, without touching the
  // connection's own read deadline. By default it is one read of at most
  // `maxEach` bytes, which keeps only the connection's own read deadline.
  virtual Error readMessagesUntil(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                                  TimePoint deadline) {
    (void)deadline;
    sizes.clear();
    auto r = read(buf.first(std::min(buf.size(), maxEach)));
    if (!r) return r.error();
    sizes.push_back(*r);
    return {};
  }
  // The same without a deadline of its own.
  Error readMessages(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes) {
    return readMessagesUntil(buf, maxEach, sizes, kNoDeadline);
  }
  // What tryWriteMessages did: wrote all (nothing set), wrote none because
  // that would have meant waiting (wouldWait), or failed (err).
  struct TryWrite {
    bool wouldWait = false;
    Error err;
  };
  // writeMessages when it can take every message without waiting for room;
  // else writes none of them and says wouldWait. For a caller that must not
  // wait (it would rather hand the write to another task). A connection
  // that cannot tell always says wouldWait.
  virtual TryWrite tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) {
    (void)msgs;
    return {true, {}};
  }
  // Whether a write of `n` bytes would go through now without waiting for
  // room. A hint for callers that would rather hand a write to another task
  // than wait themselves; false when the connection cannot tell.
  virtual bool canWriteWithoutWaiting(size_t n) const {
    (void)n;
    return false;
  }
  // Unblocks pending reads and writes, which then fail with ErrClosed.
  virtual Error close() = 0;
  // kNoDeadline clears a deadline. A deadline in the past makes pending and
  // future calls fail at once with ErrTimeout. Deadlines are on the
  // connection's clock (the real monotonic clock unless said otherwise).
  virtual Error setReadDeadline(TimePoint t) = 0;
  virtual Error setWriteDeadline(TimePoint t) = 0;
  Error setDeadline(TimePoint t) {
    if (auto e = setReadDeadline(t)) return e;
    return setWriteDeadline(t);
  }
  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A connection that wraps another exposes it (for layers that look through
// wrappers, such as reading TCP_INFO of the socket underneath).
class WrappingConn {
 public:
  virtual ~WrappingConn() = default;
  virtual ConnPtr underlying() const = 0;
};

// A connection that can tell when a read would not wait, so that a server can
// keep quiet connections as a little state each instead of a task blocked in
// read().
class ReadinessConn {
 public:
  virtual ~ReadinessConn() = default;
  // Runs `fn` once, as soon as a read would return without waiting (data,
  // the peer's end, a failure, a local close), or at once when it already
  // would; its argument says whether bytes are waiting (rather than only an
  // end), so that a server can look at streams with requests first. A later
  // call replaces a pending `fn`. It runs on whatever task notices, possibly
  // under the connection's own locks: it must only pass the news on, never
  // call back into the connection.
  virtual void notifyReadable(std::function<void(bool hasData)> fn) = 0;
  // Copies what can be read without waiting; 0 when nothing can. Errors as
  // read() gives them.
  virtual Result<size_t> readAvailable(std::span<uint8_t> buf) = 0;
};

// Reads exactly buf.size() bytes; ErrEOF only when nothing was read,
// ErrUnexpectedEOF when the stream ended part way.
Error readFull(Conn& c, std::span<uint8_t> buf);
Error writeAll(Conn& c, std::span<const uint8_t> buf);
inline Result<size_t> writeString(Conn& c, std::string_view s) {
  return c.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

extern const ErrorKind ErrUnexpectedEOF;  // "unexpected EOF"

// "host:port" helpers (IPv6 hosts in brackets).
std::string joinHostPort(std::string_view host, uint16_t port);
std::string joinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port". Fails with ErrBadAddress.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
extern const ErrorKind ErrBadAddress;  // "missing port in address" style failures

}  // namespace qv
