#include "mux/session.hpp"

#include <pthread.h>

#include <algorithm>

namespace qv::mux {
namespace {

// Bytes asked of the connection underneath per read.
constexpr size_t kReadChunk = 64 * 1024;
Error closedError() { return Error(ErrSessionClosed).also(ErrClosed); }
Error controlTimeout() { return Error(ErrControlTimeout).also(ErrTimeout); }

}  // namespace

// ---- session ---------------------------------------------------------------

Session::Session(ConnPtr conn, Role role, Config cfg, std::shared_ptr<Clock> clock)
    : conn_(std::move(conn)), role_(role), clock_(std::move(clock)), core_(role, cfg) {}

std::shared_ptr<Session> Session::start(ConnPtr conn, Role role, Config cfg, std::shared_ptr<Clock> clock) {
  std::shared_ptr<Session> s(new Session(std::move(conn), role, cfg, std::move(clock)));
  // The tasks use the bare pointer: the destructor joins them, so the
  // session never keeps itself alive.
  Session* raw = s.get();
  s->reader_ = std::thread([raw] {
    pthread_setname_np(pthread_self(), "mux-read");
    raw->readLoop();
  });
  s->writer_ = std::thread([raw] {
    pthread_setname_np(pthread_self(), "mux-write");
    raw->writeLoop();
  });
  return s;
}

std::shared_ptr<Session> Session::client(ConnPtr conn, Config cfg, std::shared_ptr<Clock> clock) {
  return start(std::move(conn), Role::client, cfg, std::move(clock));
}

std::shared_ptr<Session> Session::server(ConnPtr conn, Config cfg, std::shared_ptr<Clock> clock) {
  return start(std::move(conn), Role::server, cfg, std::move(clock));
}

Session::~Session() { close(); }

Error Session::close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return ErrClosed;
    closing_ = true;
    core_.end(closedError());
    dispatch();
  }
  conn_->close();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  return {};
}

bool Session::isClosed() const {
  std::lock_guard lk(mu_);
  return core_.failed();
}

Error Session::err() const {
  std::lock_guard lk(mu_);
  return core_.error();
}

size_t Session::numStreams() const {
  std::lock_guard lk(mu_);
  return core_.streamCount();
}

void Session::dispatch() { dispatch(nullptr).fire(*this); }

Session::Wakeups Session::dispatch(std::nullptr_t) {
  core_.takeEvents(events_);
  Wakeups w;
  for (const Event& e : events_) {
    switch (e.kind) {
      case Event::Kind::incoming: w.accept = true; break;
      case Event::Kind::readable:
        // Streams are woken here, under the lock: a handle may go away as
        // soon as it is let go.
        if (auto it = live_.find(e.streamId); it != live_.end()) {
          it->second->readCv_.notify_all();
          it->second->fireReadable();
        }
        break;
      case Event::Kind::ticketDone: w.sent = true; break;
      // While a task writes, it takes the new frames too (or wakes the
      // writing task when it stops).
      case Event::Kind::sendReady: w.writer = w.writer || !writing_; break;
      case Event::Kind::inputReady: w.reader = true; break;
      case Event::Kind::failed:
        w.accept = w.sent = w.writer = w.reader = true;
        for (auto& [id, st] : live_) {
          st->readCv_.notify_all();
          st->fireReadable();
        }
        break;
    }
  }
  return w;
}

void Session::Wakeups::fire(Session& s) const {
  if (accept) s.acceptCv_.notify_all();
  if (sent) s.sentCv_.notify_all();
  if (writer) s.writerCv_.notify_all();
  if (reader) s.readerCv_.notify_all();
}

bool Session::dispatchUnlocked(std::unique_lock<std::mutex>& lk) {
  // The session's own condition variables live as long as the session, so
  // they can be signalled after the lock is let go: the woken task then
  // finds the lock free instead of sleeping on it once more.
  Wakeups w = dispatch(nullptr);
  if (!w.any()) return false;
  lk.unlock();
  w.fire(*this);
  lk.lock();
  return true;
}

template <class Pred>
bool Session::waitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const TimePoint& dl,
                               Pred done) {
  for (;;) {
    if (done()) return true;
    TimePoint d = dl;
    if (d != kNoDeadline && clock_->now() >= d) return false;
    clock_->waitUntil(cv, lk, d, [&] { return done() || dl != d; });
  }
}

Error Session::awaitControl(std::unique_lock<std::mutex>& lk, uint64_t ticket) {
  const TimePoint limit = clock_->now() + core_.config().controlFrameTimeout;
  bool done = waitWithDeadline(sentCv_, lk, limit, [&] {
    return core_.failed() || core_.ticketState(ticket) != TicketState::pending;
  });
  TicketState st = core_.ticketState(ticket);
  core_.release(ticket);
  if (st == TicketState::sent) return {};
  if (core_.failed()) return core_.error();
  if (!done) return controlTimeout();
  return closedError();
}

StreamPtr Session::makeStream(uint32_t id) {
  StreamPtr st(new Stream(shared_from_this(), id));
  live_[id] = st.get();
  return st;
}

Result<StreamPtr> Session::openStream() {
  StreamPtr st;  // destroyed after the lock is let go (its destructor locks)
  std::unique_lock lk(mu_);
  auto o = core_.openStream();
  if (!o) return fail(o.error());
  st = makeStream(o->streamId);
  dispatch();
  if (Error e = awaitControl(lk, o->ticket)) {
    // The peer may still see the open if its frame was on the way out; a
    // close frame follows it then.
    st->closed_ = true;
    unregister(st.get());
    core_.closeStream(st->id_, true);
    dispatch();
    return fail(e);
  }
  return st;
}

Result<StreamPtr> Session::acceptStream(TimePoint deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closing_) return fail(core_.error());
    if (auto id = core_.acceptStream()) {
      StreamPtr st = makeStream(*id);
      dispatch();
      return st;
    }
    if (core_.failed()) return fail(core_.error());
    if (!waitWithDeadline(acceptCv_, lk, deadline, [&] { return core_.failed() || core_.backlogSize() > 0; }))
      return fail(ErrTimeout);
  }
}

void Session::readLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    core_.pump();
    // While the lock was let go to wake others, an accept or a read may
    // have freed room for frames still waiting in the buffer: handle them
    // before deciding to read or to sleep.
    if (dispatchUnlocked(lk)) continue;
    if (core_.failed()) break;
    if (!core_.wantsInput()) {
      readerCv_.wait(lk);
      continue;
    }
    auto space = core_.inputBuffer(kReadChunk);
    lk.unlock();
    auto r = conn_->read(space);
    lk.lock();
    if (!r) {
      core_.inputEnded(r.error());
      dispatchUnlocked(lk);
      break;
    }
    core_.commitInput(*r);
  }
  lk.unlock();
  // Unblocks the writing task if it is stuck in a write.
  conn_->close();
}

bool Session::writeOneFrame(std::unique_lock<std::mutex>& lk, Bytes& frame) {
  core_.takeFrame(frame);
  lk.unlock();
  // Header and data in one write: a message-based stream underneath turns
  // each write into one message.
  auto r = conn_->write(frame);
  lk.lock();
  if (!r) {
    // Part of a frame may have gone out; nothing after it could be framed.
    core_.end(Error::withDetail(ErrSessionBroken, r.error().message()));
    return false;
  }
  core_.frameSent();
  return true;
}

void Session::writeLoop() {
  Bytes frame;
  frame.reserve(kHeaderSize + kMaxFrameData);
  std::unique_lock lk(mu_);
  for (;;) {
    writerCv_.wait(lk, [&] { return core_.failed() || (core_.hasOutput() && !writing_); });
    if (core_.failed()) break;
    writing_ = true;
    bool ok = writeOneFrame(lk, frame);
    writing_ = false;
    dispatchUnlocked(lk);
    if (!ok) break;
  }
  lk.unlock();
  conn_->close();
}

void Session::writeFramesFor(std::unique_lock<std::mutex>& lk, uint64_t ticket, const Stream& st) {
  // Whatever happens, writing_ is cleared and what is left goes to the
  // writing task: a writer stuck with the flag would silence the session.
  struct Handback {
    Session& s;
    std::unique_lock<std::mutex>& lk;
    ~Handback() {
      if (!lk.owns_lock()) lk.lock();
      s.writing_ = false;
      if (s.core_.hasOutput()) s.writerCv_.notify_one();
      s.dispatch();
    }
  } handback{*this, lk};
  // The caller may be told to stop (close, a deadline) only between frames,
  // and a connection that would make it wait is left to the writing task,
  // so that the caller's wait stays one it can be woken from.
  auto mayGoOn = [&] {
    return !core_.failed() && core_.hasOutput() && core_.ticketState(ticket) == TicketState::pending &&
           !st.closed_ && st.writeDeadline_ == kNoDeadline;
  };
  while (mayGoOn()) {
    lk.unlock();
    bool room = conn_->canWriteWithoutWaiting(kHeaderSize + core_.config().maxFrameSize);
    lk.lock();
    if (!room || !mayGoOn()) break;
    if (!writeOneFrame(lk, directFrame_)) break;
  }
}

// ---- stream ----------------------------------------------------------------

void Session::unregister(const Stream* st) {
  // The peer may have opened the same id again since this one was closed:
  // that newer stream keeps its entry.
  if (auto it = live_.find(st->id_); it != live_.end() && it->second == st) live_.erase(it);
}

Stream::~Stream() {
  std::lock_guard lk(sess_->mu_);
  sess_->unregister(this);
  if (!closed_) {
    closed_ = true;
    sess_->core_.closeStream(id_, true);
    sess_->dispatch();
  }
}

Result<size_t> Stream::read(std::span<uint8_t> buf) {
  Session& s = *sess_;
  std::unique_lock lk(s.mu_);
  if (closed_) return fail(ErrClosed);
  if (buf.empty()) return 0;
  if (readDeadline_ != kNoDeadline && readDeadline_ <= s.clock_->now()) return fail(ErrTimeout);
  for (;;) {
    auto r = s.core_.readStream(id_, buf);
    if (!r) return r;
    if (*r > 0) {
      s.dispatch();  // freed budget may let the reader go on
      return r;
    }
    bool ready = s.waitWithDeadline(readCv_, lk, readDeadline_, [&] {
      return closed_ || s.core_.failed() || s.core_.bufferedOn(id_) > 0 || s.core_.peerClosed(id_);
    });
    if (closed_) return fail(ErrClosed);
    if (!ready) return fail(ErrTimeout);
  }
}

Result<size_t> Stream::write(std::span<const uint8_t> buf) {
  Session& s = *sess_;
  std::unique_lock lk(s.mu_);
  if (closed_) return fail(ErrClosed);
  if (s.core_.failed()) return fail(s.core_.error());
  if (s.core_.peerClosed(id_)) return fail(ErrBrokenPipe);
  if (buf.empty()) return 0;
  if (writeDeadline_ != kNoDeadline && writeDeadline_ <= s.clock_->now()) return fail(ErrTimeout);
  uint64_t t = s.core_.writeStream(id_, buf);
  // Without a deadline, and with nobody writing, this task writes its own
  // frames while the connection takes them without waiting; the rest is
  // left to the writing task.
  const bool direct = !s.writing_ && writeDeadline_ == kNoDeadline;
  if (direct) s.writing_ = true;  // the frames just queued wake nobody
  s.dispatch();
  if (direct) s.writeFramesFor(lk, t, *this);
  bool done = s.waitWithDeadline(s.sentCv_, lk, writeDeadline_, [&] {
    return closed_ || s.core_.failed() || s.core_.ticketState(t) != TicketState::pending;
  });
  TicketState st = s.core_.ticketState(t);
  // Frames not yet taken are withdrawn: nothing of this buffer goes out after
  // we return.
  s.core_.release(t);
  if (st == TicketState::sent) return buf.size();
  if (s.core_.failed()) return fail(s.core_.error());
  if (closed_) return fail(ErrClosed);
  if (!done) return fail(ErrTimeout);
  return fail(ErrClosed);
}

Error Stream::close() {
  Session& s = *sess_;
  std::unique_lock lk(s.mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  readCv_.notify_all();
  fireReadable();
  s.sentCv_.notify_all();
  s.unregister(this);
  bool wasFailed = s.core_.failed();
  uint64_t t = s.core_.closeStream(id_);
  s.dispatch();
  if (wasFailed) return s.core_.error();
  if (t == 0) return {};
  return s.awaitControl(lk, t);
}

bool Stream::readableNow() const {
  const SessionCore& c = sess_->core_;
  return closed_ || c.failed() || c.bufferedOn(id_) > 0 || c.peerClosed(id_);
}

void Stream::fireReadable() {
  if (!onReadable_) return;
  // Taken out first: the function may set a new one (it should not, but a
  // dangling call must not follow).
  auto fn = std::move(onReadable_);
  onReadable_ = nullptr;
  fn(!closed_ && sess_->core_.bufferedOn(id_) > 0);
}

void Stream::notifyReadable(std::function<void(bool hasData)> fn) {
  std::lock_guard lk(sess_->mu_);
  onReadable_ = std::move(fn);
  if (readableNow()) fireReadable();
}

Result<size_t> Stream::readAvailable(std::span<uint8_t> buf) {
  Session& s = *sess_;
  std::lock_guard lk(s.mu_);
  if (closed_) return fail(ErrClosed);
  if (buf.empty()) return 0;
  auto r = s.core_.readStream(id_, buf);
  if (r && *r > 0) s.dispatch();  // freed budget may let the reader go on
  return r;
}

Error Stream::setReadDeadline(TimePoint t) {
  std::lock_guard lk(sess_->mu_);
  readDeadline_ = t;
  readCv_.notify_all();
  return {};
}

Error Stream::setWriteDeadline(TimePoint t) {
  std::lock_guard lk(sess_->mu_);
  writeDeadline_ = t;
  sess_->sentCv_.notify_all();
  return {};
}

Addr Stream::localAddr() const { return sess_->conn_->localAddr(); }
Addr Stream::remoteAddr() const { return sess_->conn_->remoteAddr(); }

std::optional<WindowUpdate> Stream::peerWindow() const {
  std::lock_guard lk(sess_->mu_);
  return sess_->core_.peerWindow(id_);
}

}  // namespace qv::mux
