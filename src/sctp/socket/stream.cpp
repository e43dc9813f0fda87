/*
 * Carries one stream's messages between the application and its association. Writes are cut into
 * chunks under the stream's lock and handed to the association; arriving chunks go into the
 * reassembly queue, from which blocked readers are woken. A single read error, set by a peer
 * reset, a deadline, a local close or the association, ends reads once no message is left to
 * return. The association's lock ranks before the stream's, so calls into the association are made
 * with the stream's lock released.
 */
#include "sctp/socket/stream.hpp"


#include "core/strfmt.hpp"
#include "sctp/socket/association.hpp"
#include "sctp/socket/engine_errors.hpp"

namespace qv::sctp {

const char* String(StreamState s) {
  switch (s) {
    case StreamStateOpen:
      return "open";
    case StreamStateClosing:
      return "closing";
    case StreamStateClosed:
      return "closed";
  }
  return "unknown";
}

Stream::Stream(std::weak_ptr<Association> a, uint16_t streamIdentifier, std::shared_ptr<LeveledLogger> log,
               std::string name, std::shared_ptr<Clock> clock, uint32_t maxPayloadSize)
    : association_(std::move(a)),
      streamIdentifier_(streamIdentifier),
      log_(std::move(log)),
      name_(std::move(name)),
      clock_(std::move(clock)),
      maxPayloadSize_(maxPayloadSize),
      reassemblyQueue_(streamIdentifier) {}

Stream::~Stream() {
  std::lock_guard lk(lock_);
  cancelReadDeadlineLocked();
}

// ---- writing ---------------------------------------------------------------

Result<size_t> Stream::Write(std::span<const uint8_t> msg) { return WriteSCTP(msg, defaultPayloadType()); }

// With a limit of 65536, 150000 bytes go out as messages of 65536, 65536 and 18928. An empty
// buffer makes one pass, so that Write's checks still run. If a later piece fails, the error is
// returned although earlier pieces were already sent.
Result<size_t> Stream::write(std::span<const uint8_t> buf) {
  // A byte-stream caller may hand more than one message's worth: cut it.
  auto a = association_.lock();
  size_t maxMsg = a ? a->MaxMessageSize() : defaultMaxMessageSize;
  size_t done = 0;
  while (done < buf.size() || buf.empty()) {
    size_t n = std::min(maxMsg, buf.size() - done);
    auto r = Write(buf.subspan(done, n));
    if (!r) return r;
    done += n;
    if (buf.empty()) break;
  }
  return done;
}

// True also covers the cases where a write would fail at once instead of waiting. A size above one
// message gives false, because write() would cut it and a later piece might have to wait.
bool Stream::canWriteWithoutWaiting(size_t n) const {
  auto a = association_.lock();
  if (!a || a->state() == closed || State() != StreamStateOpen) return true;
  return n <= a->MaxMessageSize() && a->bufferedAmount() < kWriteBackPressureBytes;
}

Result<size_t> Stream::WriteSCTP(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi) {
  auto a = association_.lock();
  if (!a) return fail(ErrStreamClosed);
  uint32_t maxMsg = a->MaxMessageSize();
  if (msg.size() > maxMsg) return fail(Error::withDetail(ErrOutboundPacketTooLarge, strprintf("%u", maxMsg)));
  if (State() != StreamStateOpen) return fail(ErrStreamClosed);

  // Back-pressure: wait while the association holds too much. A closed
  // association ends the wait; the send below then fails with "stream closed".
  if (size_t buffered = a->bufferedAmount(); buffered >= kWriteBackPressureBytes && a->state() != closed) {
    log_->debugf("[%s] writing delayed: buffered amount %zu is too big", name_.c_str(), buffered);
    // No stream lock is held here, so the association can still deliver data to this stream or
    // reset it during the wait.
    a->waitForRoom(kWriteBackPressureBytes);
  }

  // The chunk list is kept per thread for its capacity.
  thread_local std::vector<payloadDataPtr> chunks;
  chunks.clear();
  packetize(msg, ppi, chunks);
  // Only an empty message yields no chunks; it counts as written and nothing is sent.
  if (chunks.empty()) return size_t{0};
  Error err = a->sendPayloadData(chunks);
  chunks.clear();
  if (err) return fail(ErrStreamClosed);
  return msg.size();
}

// The whole message is numbered under one hold of the lock, so concurrent writers cannot share or
// split a sequence number.
void Stream::packetize(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi,
                       std::vector<payloadDataPtr>& chunks) {
  std::lock_guard lk(lock_);
  if (msg.empty()) return;
  // DCEP messages are sent ordered even on an unordered stream.
  bool unordered = ppi != PayloadTypeWebRTCDCEP && unordered_;
  size_t i = 0;
  size_t remaining = msg.size();
  payloadDataPtr head;
  // The division rounds up: 3000 bytes at 1200 per chunk reserve three places.
  chunks.reserve(chunks.size() + (msg.size() + maxPayloadSize_ - 1) / maxPayloadSize_);
  // One copy of the whole message; the fragments are views into it.
  SharedBytes copy = SharedBytes::copyOf(msg);
  while (remaining != 0) {
    size_t n = std::min<size_t>(maxPayloadSize_, remaining);
    auto c = std::make_shared<chunkPayloadData>();
    c->streamIdentifier = streamIdentifier_;
    c->userData = copy.slice(i, n);
    c->unordered = unordered;
    // For 3000 bytes at 1200 each, the fragments are 1200, 1200 and 600: the first has the
    // beginning flag, the last the ending flag. A message that fits in one chunk has both.
    c->beginningFragment = i == 0;
    c->endingFragment = remaining - n == 0;
    c->immediateSack = false;
    c->payloadType = ppi;
    c->streamSequenceNumber = sequenceNumber_;
    c->head = head;  // empty on the first fragment: it is the head
    if (!head) head = c;
    chunks.push_back(std::move(c));
    remaining -= n;
    i += n;
  }
  // All fragments of a message carry the same number, so it advances once per message, and
  // unordered messages do not use one up.
  if (!unordered) ++sequenceNumber_;
  // Counted here, before the chunks are sent, and taken off again in onBufferReleased.
  bufferedAmount_ += msg.size();
  log_->tracef("[%s] bufferedAmount = %llu", name_.c_str(), static_cast<unsigned long long>(bufferedAmount_));
}

// ---- reading ---------------------------------------------------------------

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  auto r = ReadSCTP(buf);
  if (!r) return fail(r.error());
  return r->first;
}

Result<size_t> Stream::read(std::span<uint8_t> buf) { return Read(buf); }

Result<std::pair<size_t, PayloadProtocolIdentifier>> Stream::ReadSCTP(std::span<uint8_t> buf) {
  std::unique_lock lk(lock_);
  // Drops a deadline timer that is still pending once a read error is set. Without an error the
  // timer stays, so one deadline covers several reads.
  auto finish = [&] {
    if (readTimeout_.valid() && readErr_) cancelReadDeadlineLocked();
  };
  for (;;) {
    // The queue is tried before the error, so messages that are already complete can still be read
    // after a reset, a close or an expired deadline.
    auto r = reassemblyQueue_.read(buf);
    if (r.status == reassemblyRead::Status::ok) {
      finish();
      lk.unlock();
      // The receive window grew; the association may tell the peer.
      if (auto a = association_.lock()) a->onStreamRead();
      return std::make_pair(r.n, r.ppi);
    }
    if (r.status == reassemblyRead::Status::shortBuffer) {
      finish();
      return fail(qv::ErrShortBuffer);
    }
    if (readErr_) {
      Error e = readErr_;
      finish();
      return fail(e);
    }
    // The wait releases the lock, and the loop checks everything again afterwards, so a wake-up
    // with nothing to read just waits again.
    readNotifier_.wait(lk);
  }
}

bool Stream::readReady() const {
  std::lock_guard lk(lock_);
  return reassemblyQueue_.isReadable() || static_cast<bool>(readErr_);
}

void Stream::cancelReadDeadlineLocked() {
  if (readTimeout_.valid()) {
    readTimeout_.cancel();
    readTimeout_ = TimerHandle();
  }
  // Cancelling may come too late for a callback that has already begun and is waiting for the
  // lock. The new generation makes it return without setting an error.
  ++readTimeoutGen_;
}

Error Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(lock_);
  cancelReadDeadlineLocked();
  if (readErr_) {
    // Only an expired deadline can be undone. After any other read error no timer is set, as reads
    // will not wait again.
    if (!readErr_.is(ErrReadDeadlineExceeded)) return {};
    readErr_ = Error();
  }
  // Both values mean no deadline; the previous one has already been cancelled above.
  if (t == kNoDeadline || t == TimePoint{}) return {};
  uint64_t gen = readTimeoutGen_;
  std::weak_ptr<Stream> self = weak_from_this();
  auto d = t - clock_->now();
  // A deadline in the past becomes a zero delay, so it too expires through the timer callback.
  if (d < Duration::zero()) d = Duration::zero();
  // The callback holds only a weak pointer, so a pending deadline does not keep the stream alive.
  readTimeout_ = clock_->after(d, [self, gen] {
    auto s = self.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->lock_);
      if (gen != s->readTimeoutGen_) return;
      if (!s->readErr_) s->readErr_ = readDeadlineExceededError();
      s->readTimeout_ = TimerHandle();
    }
    s->readNotifier_.notify_one();
  });
  return {};
}

// ---- settings --------------------------------------------------------------

void Stream::SetReliabilityParams(bool unordered, uint8_t reliabilityType, uint32_t reliabilityValue) {
  std::lock_guard lk(lock_);
  log_->debugf("[%s] reliability params: ordered=%s type=%d value=%u", name_.c_str(), !unordered ? "true" : "false",
               reliabilityType, reliabilityValue);
  unordered_ = unordered;
  reliabilityType_ = reliabilityType;
  reliabilityValue_ = reliabilityValue;
}

void Stream::reliability(uint8_t& type, uint32_t& value) const {
  std::lock_guard lk(lock_);
  type = reliabilityType_;
  value = reliabilityValue_;
}

StreamState Stream::State() const {
  std::lock_guard lk(lock_);
  return state_;
}

uint64_t Stream::BufferedAmount() const {
  std::lock_guard lk(lock_);
  return bufferedAmount_;
}

uint64_t Stream::BufferedAmountLowThreshold() const {
  std::lock_guard lk(lock_);
  return bufferedAmountLow_;
}

void Stream::SetBufferedAmountLowThreshold(uint64_t th) {
  std::lock_guard lk(lock_);
  bufferedAmountLow_ = th;
}

void Stream::OnBufferedAmountLow(std::function<void()> f) {
  std::lock_guard lk(lock_);
  onBufferedAmountLow_ = std::move(f);
}

Addr Stream::localAddr() const { return Addr{"sctp", strprintf("stream %u", streamIdentifier_)}; }
Addr Stream::remoteAddr() const { return Addr{"sctp", strprintf("stream %u", streamIdentifier_)}; }

// ---- association side ------------------------------------------------------

bool Stream::handleData(const payloadDataPtr& c, bool notify) {
  bool readable = false;
  {
    std::lock_guard lk(lock_);
    // A chunk the queue does not accept wakes nobody and is reported as not readable.
    if (!reassemblyQueue_.push(c)) return false;
    readable = reassemblyQueue_.isReadable();
    if (log_->enabled(LogLevel::Debug))
      log_->debugf("[%s] reassemblyQueue readable=%s", name_.c_str(), readable ? "true" : "false");
  }
  // With notify false no reader is woken here; the result still tells the caller that there is
  // something to read.
  if (readable && notify) {
    if (log_->enabled(LogLevel::Debug)) log_->debugf("[%s] readNotifier.signal()", name_.c_str());
    readNotifier_.notify_one();
    if (log_->enabled(LogLevel::Debug)) log_->debugf("[%s] readNotifier.signal() done", name_.c_str());
  }
  return readable;
}

// The callback is copied under the lock and run after it is released, so it may call this stream's
// own methods.
void Stream::onBufferReleased(uint64_t n) {
  if (n == 0) return;
  std::function<void()> cb;
  {
    std::lock_guard lk(lock_);
    uint64_t from = bufferedAmount_;
    // Releasing more than is counted sets the amount to zero, since the unsigned subtraction would
    // otherwise wrap to a huge value.
    if (n > bufferedAmount_) {
      bufferedAmount_ = 0;
      log_->errorf("[%s] released buffer size %llu should be <= %llu", name_.c_str(),
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(from));
    } else {
      bufferedAmount_ -= n;
    }
    if (log_->enabled(LogLevel::Trace))
      log_->tracef("[%s] bufferedAmount = %llu", name_.c_str(), static_cast<unsigned long long>(bufferedAmount_));
    // Fires only on the release that crosses the threshold. With a threshold of 1000, going from
    // 1500 to 900 calls back, and a further release from 900 does not.
    if (onBufferedAmountLow_ && bufferedAmountLow_ < from && bufferedAmountLow_ >= bufferedAmount_)
      cb = onBufferedAmountLow_;
  }
  if (cb) cb();
}

// Ends reads with EOF and completes a close begun on this side. A stream that is still open stays
// open for writing until Close, which then finds the read error and goes straight to closed.
void Stream::onInboundStreamReset() {
  {
    std::lock_guard lk(lock_);
    log_->debugf("[%s] onInboundStreamReset: state=%s", name_.c_str(), String(state_));
    readErr_ = qv::ErrEOF;
    if (state_ == StreamStateClosing) {
      log_->debugf("[%s] state change: closing => closed", name_.c_str());
      state_ = StreamStateClosed;
    }
  }
  readNotifier_.notify_all();
}

void Stream::handleForwardTSNForOrdered(uint16_t ssn) {
  bool readable;
  {
    std::lock_guard lk(lock_);
    // The mode is read under the same lock as the queue change, and an unordered stream is left to
    // handleForwardTSNForUnordered.
    if (unordered_) return;
    reassemblyQueue_.forwardTSNForOrdered(ssn);
    readable = reassemblyQueue_.isReadable();
  }
  if (readable) readNotifier_.notify_one();
}

void Stream::handleForwardTSNForUnordered(uint32_t newCumulativeTSN) {
  bool readable;
  {
    std::lock_guard lk(lock_);
    if (!unordered_) return;
    reassemblyQueue_.forwardTSNForUnordered(newCumulativeTSN);
    readable = reassemblyQueue_.isReadable();
  }
  if (readable) readNotifier_.notify_one();
}

// Replaces any earlier read error and wakes all readers, but leaves the stream's state as it is.
void Stream::endWithError(const Error& err) {
  {
    std::lock_guard lk(lock_);
    readErr_ = err;
  }
  readNotifier_.notify_all();
}

// Only the first call on an open stream sends a reset; later calls return no error and do nothing.
Error Stream::Close() {
  bool wasOpen = false;
  {
    std::lock_guard lk(lock_);
    log_->debugf("[%s] Close: state=%s", name_.c_str(), String(state_));
    if (state_ == StreamStateOpen) {
      wasOpen = true;
      // A stream with a read error goes straight to closed. Otherwise it stays in closing until
      // the peer's reset arrives or sending ours fails.
      state_ = readErr_ ? StreamStateClosed : StreamStateClosing;
      log_->debugf("[%s] state change: open => %s", name_.c_str(), String(state_));
    }
  }
  if (!wasOpen) return {};
  auto a = association_.lock();
  // sendResetRequest takes the association's lock, which is why the stream's lock was released
  // first.
  Error err = a ? a->sendResetRequest(streamIdentifier_) : Error(ErrStreamClosed);
  if (err) {
    // The reset cannot be sent, so the peer's own reset will never come
    // either: nothing is left to wait for, so blocked readers must not wait.
    {
      std::lock_guard lk(lock_);
      // (An expired read deadline would be cleared by the next
      // SetReadDeadline and let reads wait again.)
      if (!readErr_ || readErr_.is(ErrReadDeadlineExceeded)) readErr_ = ErrStreamClosed;
      if (state_ == StreamStateClosing) {
        log_->debugf("[%s] state change: closing => closed", name_.c_str());
        state_ = StreamStateClosed;
      }
    }
    readNotifier_.notify_all();
  }
  return err;
}

// Unlike Close, this ends local reads at once instead of waiting for the peer's reset. The error
// is set before Close() runs, so an open stream moves directly to closed. An earlier lasting
// error, such as EOF, is kept.
Error Stream::close() {
  {
    std::lock_guard lk(lock_);
    if (!readErr_ || readErr_.is(ErrReadDeadlineExceeded)) readErr_ = qv::ErrClosed;
  }
  readNotifier_.notify_all();
  return Close();
}

}  // namespace qv::sctp
