// The multiplexer session over any connection: a reading task and a writing
// task drive a SessionCore; streams are connections of their own.
//
// Opening, accepting, closing and every stream operation may be called from
// any task. The session lives as long as the last of its handles and streams;
// dropping the last one closes it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/conn.hpp"
#include "mux/session_core.hpp"

namespace qv::mux {

class Session;

// One stream of a session. Writes are split into data frames and return once
// every frame has been written to the connection underneath; close sends one
// close frame. Deadlines are on the session's clock.
//
// A stream can also be watched instead of read (ReadinessConn): a server keeps
// thousands of quiet streams that way without a task each.
class Stream final : public Conn, public ReadinessConn {
 public:
  ~Stream() override;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Error setReadDeadline(TimePoint t) override;
  Error setWriteDeadline(TimePoint t) override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;
  void notifyReadable(std::function<void(bool hasData)> fn) override;
  Result<size_t> readAvailable(std::span<uint8_t> buf) override;

  uint32_t id() const { return id_; }
  // The last window update the peer sent for this stream, if any.
  std::optional<WindowUpdate> peerWindow() const;

 private:
  friend class Session;
  Stream(std::shared_ptr<Session> s, uint32_t id) : sess_(std::move(s)), id_(id) {}

  const std::shared_ptr<Session> sess_;
  const uint32_t id_;
  // Guarded by the session's lock.
  bool closed_ = false;
  TimePoint readDeadline_ = kNoDeadline;
  TimePoint writeDeadline_ = kNoDeadline;
  std::condition_variable readCv_;  // data, end of stream, close, deadline change
  std::function<void(bool)> onReadable_;  // the pending notifyReadable, if any

  // Whether a read would return at once (session lock held).
  bool readableNow() const;
  // Runs and clears the pending notifyReadable (session lock held).
  void fireReadable();
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> client(ConnPtr conn, Config cfg = {}, std::shared_ptr<Clock> clock = realClock());
  static std::shared_ptr<Session> server(ConnPtr conn, Config cfg = {}, std::shared_ptr<Clock> clock = realClock());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (next odd id for the client, even for the server); fails
  // with ErrControlTimeout when the open frame cannot be written in time.
  Result<StreamPtr> openStream();
  // The next stream opened by the peer. After the session has failed, the
  // streams already waiting are handed out first, then its error; after a
  // local close, the error at once. ErrTimeout when the deadline passes.
  Result<StreamPtr> acceptStream(TimePoint deadline = kNoDeadline);
  // Ends the session and every stream in it, closes the connection
  // underneath and waits for the session's tasks. ErrClosed when repeated.
  Error close();

  // True once the session has ended for whatever reason; err() tells why.
  bool isClosed() const;
  Error err() const;
  size_t numStreams() const;  // streams known to the session, waiting ones included
  Role role() const { return role_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  Addr localAddr() const { return conn_->localAddr(); }
  Addr remoteAddr() const { return conn_->remoteAddr(); }

 private:
  friend class Stream;
  Session(ConnPtr conn, Role role, Config cfg, std::shared_ptr<Clock> clock);
  static std::shared_ptr<Session> start(ConnPtr conn, Role role, Config cfg, std::shared_ptr<Clock> clock);

  void readLoop();
  void writeLoop();
  // Which of the session's condition variables an event batch calls for.
  struct Wakeups {
    bool accept = false, sent = false, writer = false, reader = false;
    bool any() const { return accept || sent || writer || reader; }
    void fire(Session& s) const;
  };
  // Turns the core's events into wake-ups, all at once. Called with mu_ held.
  void dispatch();
  // Wakes streams now and returns the session-level wake-ups to fire.
  Wakeups dispatch(std::nullptr_t);
  // As dispatch(), signalling session-level waiters just after letting the
  // lock go (it is held again on return). True when it let the lock go: the
  // session may have changed meanwhile.
  bool dispatchUnlocked(std::unique_lock<std::mutex>& lk);
  // Waits on cv until done() holds or the deadline held in `dl` (re-read
  // after every wake-up, so a changed deadline counts) has passed.
  template <class Pred>
  bool waitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const TimePoint& dl,
                        Pred done);
  // Puts queued frames on the connection from the calling task while
  // `ticket` is pending and `st` neither closed nor given a deadline, and
  // while the connection takes a frame without waiting (lk held; let go
  // around each write); then clears writing_ and leaves the rest to the
  // writing task. Only one task writes at a time: the caller found writing_
  // false and set it.
  void writeFramesFor(std::unique_lock<std::mutex>& lk, uint64_t ticket, const Stream& st);
  // Takes the next frame into `frame`, writes it and records the outcome
  // (lk held, writing_ set; let go around the write). False when the
  // session has failed.
  bool writeOneFrame(std::unique_lock<std::mutex>& lk, Bytes& frame);
  // Waits for a control frame's ticket within the control-frame limit.
  Error awaitControl(std::unique_lock<std::mutex>& lk, uint64_t ticket);
  StreamPtr makeStream(uint32_t id);
  void unregister(const Stream* st);

  const ConnPtr conn_;
  const Role role_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  SessionCore core_;                                  // guarded by mu_
  std::unordered_map<uint32_t, Stream*> live_;        // streams with a handle, to wake their readers
  std::vector<Event> events_;                         // scratch for dispatch()
  bool closing_ = false;                              // close() was called
  // A task is putting frames on the connection: the writing task, or a
  // stream's writer that found nobody writing and writes its own frames
  // (sparing two task switches per write).
  bool writing_ = false;
  Bytes directFrame_;                                 // the frame buffer of such a writer
  std::condition_variable acceptCv_;                  // backlog or failure
  std::condition_variable sentCv_;                    // tickets done, write deadlines, stream closes
  std::condition_variable writerCv_;                  // frames to take
  std::condition_variable readerCv_;                  // input may go on

  std::thread reader_, writer_;
};

}  // namespace qv::mux
