// The threaded driver around the association's core: the read and write
// loops and their threads, the wake-ups of the write loop, the clock entry
// for the core's timers, handing received packets to the core (one packet
// at a time under the lock with the time it arrived, the calls into streams
// after it), the writers waiting for room, the datagram buffer pool, and
// Close. The core is called only from here, with the lock held, and after
// each call the driver arms the clock for the core's next timer.
#include <pthread.h>

#include "sctp/socket/association.hpp"
#include "sctp/socket/batch_buffer.hpp"

namespace qv::sctp {

namespace {

// The association whose read or write loop runs on this thread, if any.
// Close called from there (a stream callback) must not wait for its own loop.
thread_local const Association* loopOwner = nullptr;

}  // namespace

// ---- start and the handshake outcome -----------------------------------------

void Association::init(bool isClient) {
  {
    std::lock_guard lk(lock_);
    if (netConn_) {
      auto self = shared_from_this();
      readThread_ = std::thread([self] {
        pthread_setname_np(pthread_self(), "sctp-read");
        self->readLoop();
      });
      writeThread_ = std::thread([self] {
        pthread_setname_np(pthread_self(), "sctp-write");
        self->writeLoop();
      });
    }
    if (isClient) startHandshake(clock_->now());
    armTimers();
    takeWriteWanted();  // woken below in any case
  }
  awakeWriteLoop();
}

// Starts the loops in either role and waits for the handshake's outcome.
Result<std::shared_ptr<Association>> Association::establish(Config config, bool isClient) {
  auto a = createAssociation(std::move(config));
  a->init(isClient);
  std::unique_lock lk(a->outcomeMu_);
  a->outcomeCv_.wait(lk, [&] { return a->outcome_.has_value() || a->readLoopEnded_.isSet(); });
  if (a->outcome_) {
    if (*a->outcome_) return fail(*a->outcome_);
    return a;
  }
  return fail(ErrAssociationClosedBeforeConn);
}

Result<std::shared_ptr<Association>> Association::Client(Config config) { return establish(std::move(config), true); }

Result<std::shared_ptr<Association>> Association::Server(Config config) { return establish(std::move(config), false); }

// ---- the loops ---------------------------------------------------------------

void Association::readLoop() {
  loopOwner = this;
  log_->debugf("[%s] readLoop entered", name_.c_str());
  Error closeErr;
  // One read buffer for the loop, which takes every packet waiting (none
  // longer than receiveMTU) at once; each packet is then copied into a
  // buffer of its own size, which the parsed records share.
  BatchBuffer batch(kReadBatchBytes);
  const std::span<uint8_t> buf = batch.span();
  std::vector<size_t> sizes;
  for (;;) {
    if (auto err = netConn_->readMessagesUntil(buf, receiveMTU, sizes, batch.releaseDue())) {
      // Quiet since the last large batch: its pages go back to the kernel,
      // and the loop waits on without a deadline.
      if (err.is(ErrTimeout) && batch.held()) {
        batch.release();
        continue;
      }
      // A packet longer than we take is lost on the way in, like any other
      // loss on the link; the association goes on.
      if (err.is(ErrShortBuffer)) {
        stats_.nOversizedDropped.fetch_add(1, std::memory_order_relaxed);
        log_->debugf("[%s] dropped an inbound packet longer than %zu bytes", name_.c_str(), receiveMTU);
        continue;
      }
      closeErr = err;
      break;
    }
    if (auto err = handleInboundBatch(buf, sizes)) {
      closeErr = err;
      break;
    }
    size_t total = 0;
    for (size_t n : sizes) total += n;
    batch.used(total, *clock_);
  }
  log_->debugf("[%s] readLoop exited %s", name_.c_str(), closeErr.message().c_str());
  onReadLoopEnd(closeErr);
}

Error Association::handleInboundBatch(std::span<const uint8_t> buf, const std::vector<size_t>& sizes) {
  if (sizes.size() == 1) return handleInbound(SharedBytes::copyOf(buf.first(sizes[0])));
  {
    std::lock_guard lk(lock_);
    inboundBatch_ = true;
  }
  bool wake = false;
  Error err;
  size_t at = 0;
  for (size_t n : sizes) {
    err = handleInboundPacket(SharedBytes::copyOf(buf.subspan(at, n)), wake);
    if (err) break;
    at += n;
  }
  thread_local std::vector<StreamPtr> readable;
  {
    std::lock_guard lk(lock_);
    inboundBatch_ = false;
    readable.swap(readableInBatch_);
  }
  for (auto& s : readable) s->notifyReadable();
  readable.clear();
  if (wake) transmitOrWake();
  return err;
}

void Association::feedInbound(std::span<const uint8_t> raw) {
  if (readLoopEnded_.isSet()) return;
  if (auto err = handleInbound(SharedBytes::copyOf(raw))) endReadLoop(err);
}

void Association::endReadLoop(const Error& err) { onReadLoopEnd(err); }

void Association::onReadLoopEnd(const Error& err) {
  if (readLoopEndRan_.exchange(true)) return;
  endWriteLoop();
  {
    std::lock_guard lk(lock_);
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) unregisterStream(s, err);
  }
  acceptCh_.close();
  signalRoom();
  readLoopEnded_.fire();
  {
    std::lock_guard lk(outcomeMu_);
  }
  outcomeCv_.notify_all();
  log_->debugf("[%s] association closed", name_.c_str());
  logStats(false);
}

void Association::logStats(bool full) {
  const char* n = name_.c_str();
  auto v = [](const std::atomic<uint64_t>& a) { return static_cast<unsigned long long>(a.load()); };
  if (full) {
    log_->debugf("[%s] stats nPackets (in) : %llu", n, v(stats_.nPacketsReceived));
    log_->debugf("[%s] stats nPackets (out) : %llu", n, v(stats_.nPacketsSent));
  }
  log_->debugf("[%s] stats nDATAs (in) : %llu", n, v(stats_.nDATAs));
  log_->debugf("[%s] stats nSACKs (in) : %llu", n, v(stats_.nSACKsReceived));
  if (full) log_->debugf("[%s] stats nSACKs (out) : %llu", n, v(stats_.nSACKsSent));
  log_->debugf("[%s] stats nT3Timeouts : %llu", n, v(stats_.nT3Timeouts));
  log_->debugf("[%s] stats nAckTimeouts: %llu", n, v(stats_.nAckTimeouts));
  log_->debugf("[%s] stats nFastRetrans: %llu", n, v(stats_.nFastRetrans));
}

void Association::awakeWriteLoop() {
  {
    std::lock_guard wk(wakeMu_);
    wakeRaised_ = true;
  }
  wakeCv_.notify_one();
}

void Association::writeLoop() {
  loopOwner = this;
  log_->debugf("[%s] writeLoop entered", name_.c_str());
  std::vector<Bytes> pkts;  // kept across rounds, its buffers recycled
  std::vector<std::span<const uint8_t>> batch;
  for (;;) {
    bool ok;
    Error werr;
    {
      std::lock_guard tx(txMu_);
      // What another thread gathered and could not write goes first.
      pkts.swap(parked_);
      ok = !std::exchange(parkedEnd_, false);
      ok = gatherOutboundInto(pkts) && ok;
      // One packet per message, the round's packets handed over together.
      batch.assign(pkts.begin(), pkts.end());
      if (!batch.empty()) werr = netConn_->writeMessages(batch);
    }
    recyclePackets(pkts);
    if (werr) {
      onWriteFailure(werr);
      break;
    }
    if (!ok) {
      if (auto err = closeAssociation())
        log_->warnf("[%s] failed to close association: %s", name_.c_str(), err.message().c_str());
      break;
    }
    std::unique_lock wk(wakeMu_);
    wakeCv_.wait(wk, [&] { return wakeRaised_ || closeWriteLoop_; });
    if (closeWriteLoop_) {
      wk.unlock();
      markClosed();
      break;
    }
    wakeRaised_ = false;
  }
  log_->debugf("[%s] writeLoop exited", name_.c_str());
}

void Association::onWriteFailure(const Error& e) {
  if (!e.is(qv::ErrEOF)) log_->warnf("[%s] failed to write packets on netConn: %s", name_.c_str(), e.message().c_str());
  log_->debugf("[%s] writeLoop ended", name_.c_str());
  markClosed();
}

void Association::markClosed() {
  setState(closed);
  {
    std::lock_guard lk(lock_);
    closeAllTimers();
  }
  signalRoom();
}

void Association::endWriteLoop() {
  {
    std::lock_guard wk(wakeMu_);
    closeWriteLoop_ = true;
  }
  wakeCv_.notify_all();
}

void Association::transmitOrWake() {
  // A thread transmits for one association at a time, and never from
  // inside its own transmission.
  thread_local const Association* transmitting = nullptr;
  if (!netConn_ || transmitting) {
    awakeWriteLoop();
    return;
  }
  std::unique_lock tx(txMu_, std::try_to_lock);
  if (!tx.owns_lock() || !parked_.empty() || parkedEnd_) {
    if (tx.owns_lock()) tx.unlock();
    awakeWriteLoop();
    return;
  }
  transmitting = this;
  struct Reset {
    ~Reset() { transmitting = nullptr; }
  } reset;
  thread_local std::vector<Bytes> pkts;
  thread_local std::vector<std::span<const uint8_t>> batch;
  const bool ok = gatherOutboundInto(pkts);
  Conn::TryWrite r;
  r.wouldWait = !ok;  // the end of the association is the loop's to carry out
  if (ok && !pkts.empty()) {
    batch.assign(pkts.begin(), pkts.end());
    r = netConn_->tryWriteMessages(batch);
    batch.clear();
  }
  if (r.wouldWait) {
    for (auto& b : pkts) parked_.push_back(std::move(b));
    pkts.clear();
    parkedEnd_ = !ok;
    tx.unlock();
    awakeWriteLoop();
    return;
  }
  recyclePackets(pkts);
  tx.unlock();
  if (r.err) {
    // As the loop does after a failed write; then the loop ends too.
    onWriteFailure(r.err);
    endWriteLoop();
  }
}

// ---- inbound: datagrams to chunks ------------------------------------------------

Error Association::handleInbound(const SharedBytes& raw) {
  bool wake = false;
  Error err = handleInboundPacket(raw, wake);
  if (wake) transmitOrWake();
  return err;
}

Error Association::handleInboundPacket(const SharedBytes& raw, bool& wake) {
  // The parsed record is kept per thread for the capacity of its chunk
  // list; it lets go of the chunks (and so of the datagram) on the way out.
  // A nested call, should one ever happen, uses a record of its own.
  thread_local packet scratch;
  thread_local bool scratchInUse = false;
  packet local;
  const bool useScratch = !scratchInUse;
  packet& p = useScratch ? scratch : local;
  if (useScratch) scratchInUse = true;
  struct Release {
    packet& p;
    bool scratch;
    ~Release() {
      p.chunks.clear();
      if (scratch) scratchInUse = false;
    }
  } release{p, useScratch};
  // recvZeroChecksum_ is fixed at creation, so it is read without the lock.
  if (auto err = p.unmarshal(!recvZeroChecksum_, raw)) {
    log_->warnf("[%s] unable to parse SCTP packet %s", name_.c_str(), err.message().c_str());
    return {};
  }
  if (auto err = checkPacket(p)) {
    log_->warnf("[%s] failed validating packet %s", name_.c_str(), err.message().c_str());
    return {};
  }
  bool isInit = !p.chunks.empty() && p.chunks[0]->typ == ctInit;
  if (!isInit && p.verificationTag != myVerificationTag_) return {};  // RFC 9260 8.5: silently discarded
  stats_.nPacketsReceived.fetch_add(1, std::memory_order_relaxed);

  Error err;
  bool wakeNow, closeNow;
  {
    std::lock_guard lk(lock_);
    err = handlePacket(p, clock_->now());
    armTimers();
    wakeNow = takeWriteWanted();
    closeNow = takeCloseWanted();
  }
  if (closeNow) (void)closeTransport();
  if (wakeNow) wake = true;
  runDeferred();
  return err;
}

void Association::runDeferred() {
  if (roomFreed_.load(std::memory_order_acquire)) signalRoom();
  // The list swapped out, kept per thread for its capacity.
  thread_local std::vector<std::pair<StreamPtr, uint64_t>> calls;
  // Only the inbound path (this thread) adds to the list.
  if (!hasDeferred_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(lock_);
    calls.swap(deferred_);
    hasDeferred_.store(false, std::memory_order_relaxed);
  }
  for (auto& [strm, bytes] : calls) strm->onBufferReleased(bytes);
  calls.clear();
}

// ---- writers waiting for room -------------------------------------------------

void Association::signalRoom() {
  roomFreed_.store(false, std::memory_order_relaxed);
  if (roomWaiters_.load() == 0) return;
  // Taking the waiters' mutex orders this wake-up after any waiter's check.
  { std::lock_guard rk(roomMu_); }
  roomCv_.notify_all();
}

void Association::waitForRoom(size_t limit) {
  std::unique_lock rk(roomMu_);
  roomWaiters_.fetch_add(1);
  roomCv_.wait(rk, [&] { return state() == closed || bufferedAmount() < limit; });
  roomWaiters_.fetch_sub(1);
}

// ---- the datagram buffer pool -------------------------------------------------

Bytes Association::takeBuffer() {
  {
    std::lock_guard pk(poolMu_);
    if (!spare_.empty()) {
      Bytes b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  Bytes b;
  b.reserve(mtu_);
  return b;
}

void Association::recyclePackets(std::vector<Bytes>& pkts) {
  // Enough for a few gathering rounds of a full congestion window.
  constexpr size_t kMaxSpare = 256;
  std::lock_guard pk(poolMu_);
  for (auto& b : pkts) {
    if (spare_.size() >= kMaxSpare) break;
    if (b.capacity() == 0 || b.capacity() > 4 * size_t(mtu_)) continue;  // keep only datagram-sized ones
    spare_.push_back(std::move(b));
  }
  pkts.clear();
}

// ---- gathering -----------------------------------------------------------------

bool Association::gatherOutboundInto(std::vector<Bytes>& out) {
  std::lock_guard lk(lock_);
  // Read once the lock is held: a chunk's first transmission is timed from
  // here, not from before a wait for the lock.
  bool ok = gatherOutboundLocked(out, clock_->now());
  armTimers();
  return ok;
}

bool Association::gatherOutboundInto(std::vector<Bytes>& out, TimePoint now) {
  std::lock_guard lk(lock_);
  bool ok = gatherOutboundLocked(out, now);
  armTimers();
  return ok;
}

// ---- the clock entry for the core's timers ------------------------------------

void Association::armTimers() {
  TimePoint due = nextTimerDueLocked();
  if (due == kNoDeadline) return;  // a pending entry fires and finds nothing due
  auto& e = timerEntry_;
  if (e.armed && e.at <= due) return;
  if (e.armed) e.handle.cancel();
  e.armed = true;
  e.at = due;
  const uint64_t gen = ++e.gen;
  auto wait = due - clock_->now();
  if (wait < Duration::zero()) wait = Duration::zero();
  std::weak_ptr<Association> self = weak_from_this();
  e.handle = clock_->after(wait, [self, gen] {
    if (auto a = self.lock()) a->onTimerEntry(gen);
  });
}

void Association::onTimerEntry(uint64_t gen) {
  bool wake;
  {
    std::lock_guard lk(lock_);
    if (!timerEntry_.armed || timerEntry_.gen != gen) return;  // superseded or closed
    timerEntry_.armed = false;
    handleTimeouts(clock_->now());
    armTimers();
    wake = takeWriteWanted();
  }
  if (wake) awakeWriteLoop();
}

// ---- close -------------------------------------------------------------------

Error Association::closeAssociation() {
  {
    std::lock_guard lk(lock_);
    closeLocked();
    takeCloseWanted();  // closed below in any case
  }
  Error err = closeTransport();
  signalRoom();
  return err;
}

Error Association::closeTransport() {
  Error err;
  if (netConn_) err = netConn_->close();
  endWriteLoop();
  return err;
}

Error Association::Close() {
  Error err = closeAssociation();
  if (!netConn_) onReadLoopEnd(qv::Error(qv::ErrClosed));
  // On one of our own loops the read loop ends once this call has returned
  // (the connection is closed); the destructor lets the threads go.
  if (loopOwner == this) return err;
  readLoopEnded_.wait();
  {
    // Concurrent Close calls: the first joins, the others wait for it.
    std::lock_guard jk(joinMu_);
    for (auto* t : {&readThread_, &writeThread_})
      if (t->joinable()) t->join();
  }
  log_->debugf("[%s] association closed", name_.c_str());
  logStats(true);
  return err;
}

}  // namespace qv::sctp
