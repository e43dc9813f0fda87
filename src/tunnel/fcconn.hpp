// FCConn: one message-preserving connection over many backend connections.
//
// It keeps one backend connection per dialer up (redialling each for ever),
// sends every written message as one frame on the backend connection it judges
// best, and delivers every data frame received on any of them to Read. Each
// backend connection is pinged every 5 seconds; the pongs choose the sender.
// The layer above (the SCTP association) treats it as a lossy datagram link.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/context.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/frame_queue.hpp"

namespace qv::tunnel {

extern const ErrorKind ErrShortRead;  // "short read due to small buffer"
extern const ErrorKind ErrTimeout;    // "unable to find a connection to send that out of"

// Time limit of one dial (`DialTimeout`): 5 s, raised to 15 s by the tunnel
// assembly when slow networks are allowed.
Duration DialTimeout();
void setDialTimeout(Duration d);

// Whether the extreme debugging marker existed when first looked at (once
// per process).
bool extremeDebuggingMarker();

struct FCConnOptions {
  std::shared_ptr<Clock> clock = realClock();
  // A whole number in [0, n); nullptr: a seeded pseudo-random source.
  std::function<uint64_t(uint64_t n)> randIntn;
  // Overrides the extreme debugging marker.
  std::optional<bool> extremeDebugging;
  // UDP "host:port" that extreme debugging copies frames to; empty: the
  // build's debug mirror endpoint.
  std::string mirrorEndpoint;
  // Told the pause a reconnect task is about to sleep before redialling.
  std::function<void(const Dialer&, Duration)> onRedialPause;
};

class FCConn final : public Conn {
 public:
  // Starts one reconnect task per dialer. Returns the connection at once for
  // an empty list, else as soon as one backend connection is up; nullptr
  // when none came up within 10 seconds (the connection is then closed).
  static std::shared_ptr<FCConn> NewFrameConcatConn(std::vector<DialerPtr> dailers, FCConnOptions opts = {});

  ~FCConn() override;
  FCConn(const FCConn&) = delete;
  FCConn& operator=(const FCConn&) = delete;

  // Read: one data frame per call; ErrShortRead, also ErrShortBuffer (the
  // frame is lost), when buf is shorter than it.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Every data frame waiting (that fits) at once; a frame longer than
  // `maxEach` is lost with ErrShortRead, as with read.
  Error readMessagesUntil(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                          TimePoint deadline) override;
  // Write: one message becomes one frame on the best backend connection.
  // With none up the message is dropped but reported written; the fourth
  // failure in the connection's life closes it (ErrTimeout).
  Result<size_t> write(std::span<const uint8_t> msg) override;
  // The messages go to one backend connection together, as frames in order.
  Error writeMessages(std::span<const std::span<const uint8_t>> msgs) override;
  // writeMessages when the chosen backend connection's queue has room for
  // all of them now; else nothing is written (wouldWait), and a caller that
  // must not wait hands them to a task that may.
  TryWrite tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) override;
  // Close: always succeeds; ends a waiting Read with the closed error.
  Error close() override;
  // Deadlines do nothing.
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return {"fcc", "fcc"}; }
  Addr remoteAddr() const override { return {"fcc", "fcc"}; }

  // A view of one backend connection that is up.
  struct FlowInfo {
    std::string key;
    std::string connText;
    uint64_t lastPong;
    uint64_t TXQ;
  };
  std::vector<FlowInfo> flows() const;

  // One dialer's backend connection as an operator's health view shows it:
  // in dialer order, whether it is up now, and what it went through.
  struct BackendInfo {
    size_t dialer = 0;         // index in the dialer list
    bool up = false;
    std::string connText;      // "L:<local> R:<remote>" while up
    uint64_t lastPong = 0;     // while up (Unix seconds, 0: none yet)
    uint64_t TXQ = 0;          // while up
    uint64_t connects = 0;     // backend connections this dialer made
    uint64_t dialFailures = 0;
    int64_t sinceUnix = 0;     // when it last came up or went down; 0: never up
  };
  std::vector<BackendInfo> backends() const;
  int64_t establishedConnections() const { return establishedConnections_.load(); }
  uint64_t sendFailureCount() const { return sendFailureCount_.load(); }
  bool seenPingFromPeer() const { return seenPingFromPeer_.load(); }
  bool isClosed() const { return closed_.load() != 0; }

  // The TXQ value that means "cannot be read".
  static constexpr uint64_t kUnknownTXQ = UINT64_MAX - 1;
  // Bytes of frames that may wait for one backend writer task (it sends all
  // that waits with one write), and for Read. Under load each hand-off moves
  // up to this much at once; at 64 KiB the tunnel woke and parked its threads
  // about twice as often per MB and spent 10-25 % more CPU per GB. The
  // queues grow only as far as they are used.
  static constexpr size_t kWriteQueueBytes = 256 * 1024;
  static constexpr size_t kReadQueueBytes = 256 * 1024;

 private:
  struct sendFlow;
  struct Handler;
  struct DialerCounters;
  using Frame = std::vector<uint8_t>;

  FCConn(std::vector<DialerPtr> dailers, FCConnOptions opts);
  void dailerReconnectLoop(const DialerPtr& d, size_t index);
  void dailerConnect(const DialerPtr& d, size_t index);
  void handleRawConn(ConnPtr conn, size_t index);
  void backendReader(Conn& conn, sendFlow& flow, Handler& h, int mirror);
  void backendWriter(Conn& conn, sendFlow& flow, Handler& h, int mirror);
  std::shared_ptr<sendFlow> fetchGoodSender();
  // What a push onto a backend connection's queue means for the writer: an
  // error to return, or none (queued, or lost like any other message).
  Error pushOutcome(FrameQueue::Status st);
  uint64_t unixNow() const;
  uint64_t randIntn(uint64_t n);
  uint64_t random64();
  int openMirror();

  std::vector<DialerPtr> dailers_;
  // Beside dailers_, same order; only counters, read without the lock.
  std::vector<std::unique_ptr<DialerCounters>> dialerCounters_;
  FCConnOptions opts_;
  std::shared_ptr<Clock> clock_;
  bool extremeDebugging_;
  // Cancelled by Close: cuts dials and redial pauses short.
  ContextPtr root_;

  // Data frames on their way to Read. Some room (kReadQueueBytes)
  // lets the backend readers run ahead of Read instead of waking each other
  // for every frame; when it is full they wait, and so does TCP below them.
  FrameQueue readFrames_;
  // The backend connections that are up, by flow key.
  mutable std::mutex l_;
  std::map<std::string, std::shared_ptr<sendFlow>> writer_;

  // Backend handlers that Close must wake (the shutdown signal).
  std::mutex handlersMu_;
  std::set<Handler*> handlers_;

  std::atomic<uint64_t> closed_{0};
  std::atomic<int64_t> establishedConnections_{0};
  std::atomic<uint64_t> sendFailureCount_{0};
  std::atomic<bool> seenPingFromPeer_{false};

  // Wakes NewFrameConcatConn when a backend connection comes up.
  std::mutex upMu_;
  std::condition_variable upCv_;

  std::mutex randMu_;
  uint64_t randState_;

  std::vector<std::thread> reconnectTasks_;
};

}  // namespace qv::tunnel
