/*
 * Turns received bytes into per-stream data and queued writes into outgoing frames, purely in
 * memory. Input passes from inputBuffer through commitInput and pump to handleFrame, and
 * readStream copies it out. Output is queued under a ticket, cut into frames by takeFrame and
 * settled by frameSent. Changes a waiter may care about are appended as events for takeEvents.
 * Nothing here locks, so the caller must serialise calls. Freed budget or backlog room only emits
 * inputReady; frames held in the buffer move on at the next pump.
 */
#include "mux/session_core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/strfmt.hpp"

namespace qv::mux {

namespace {
// Emptied receive chunks kept for reuse (a malloc and free per frame
// otherwise); at most this many, about 1 MB.
constexpr size_t kSpareChunks = 32;

// Zero would make takeFrame produce empty data frames without advancing, and a size above 0xffff
// would be cut short by the cast to uint16_t. So 0 and 70000 both become the default, while 65535
// stays.
Config checked(Config c) {
  // A frame's length field has 16 bits.
  if (c.maxFrameSize == 0 || c.maxFrameSize > 0xffff) c.maxFrameSize = kMaxFrameData;
  return c;
}
}  // namespace

// nextId_ is the last id used and openStream adds 2 first, so a client starts at 3 and a server at
// 2.
SessionCore::SessionCore(Role role, Config cfg)
    : role_(role), cfg_(checked(cfg)), nextId_(role == Role::client ? 1 : 0), budget_(cfg_.maxReceiveBuffer) {}

// ---- receive side -----------------------------------------------------------

std::span<uint8_t> SessionCore::inputBuffer(size_t want) {
  // With capacity 100, start 60, end 90 and want 20, only 10 bytes are free at the end; moving the
  // 30 unhandled bytes forward frees 70 without allocating.
  if (inStart_ > 0 && (inStart_ == inEnd_ || inCap_ - inEnd_ < want)) {
    // Move the unhandled rest to the front rather than growing.
    std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  if (inCap_ - inEnd_ < want) {
    size_t cap = std::max(inEnd_ + want, inCap_ * 2);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    // Growth is reached only with inStart_ at 0, since the step above has moved the rest forward,
    // so this copies just the unhandled bytes.
    if (inEnd_ > 0) std::memcpy(grown.get(), in_.get(), inEnd_);
    in_ = std::move(grown);
    inCap_ = cap;
  }
  return {in_.get() + inEnd_, inCap_ - inEnd_};
}

void SessionCore::commitInput(size_t n) {
  if (failed_) return;
  // Clamped so that a count larger than the space cannot push inEnd_ past the allocation.
  inEnd_ += std::min(n, inCap_ - inEnd_);
  pump();
}

void SessionCore::receive(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  auto space = inputBuffer(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commitInput(bytes.size());
}

bool SessionCore::wantsInput() const { return !failed_ && budget_ > 0 && !backlogHold_; }

void SessionCore::pump() {
  while (!failed_) {
    size_t avail = inEnd_ - inStart_;
    if (avail < kHeaderSize) break;
    const uint8_t* p = in_.get() + inStart_;
    FrameHeader h = decodeHeader(p);
    // Version and command are checked before the length, so a bad header ends the session without
    // waiting for its payload.
    if (h.version != cfg_.version) {
      end(Error::withDetail(ErrInvalidProtocol, strprintf("version %u", unsigned{h.version})));
      return;
    }
    if (h.command > kLastCommand) {
      end(Error::withDetail(ErrInvalidProtocol, strprintf("command %u", unsigned{h.command})));
      return;
    }
    if (avail < kHeaderSize + h.length) break;
    // A frame is taken whole while any budget is left, so the budget may go negative: with 1 left,
    // a frame of 65535 bytes leaves -65534. Frames without data wait here too, which keeps the
    // order of arrival.
    if (budget_ <= 0) break;
    // The open frame stays unconsumed in the buffer, so everything behind it waits as well. An
    // open for a live id needs no backlog place and passes.
    if (static_cast<Command>(h.command) == Command::open && !streams_.contains(h.streamId) &&
        backlog_.size() >= cfg_.acceptBacklog) {
      backlogHold_ = true;
      break;
    }
    handleFrame(h, {p + kHeaderSize, h.length});
    inStart_ += kHeaderSize + h.length;
  }
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
}

void SessionCore::handleFrame(const FrameHeader& h, std::span<const uint8_t> data) {
  auto it = streams_.find(h.streamId);
  switch (static_cast<Command>(h.command)) {
    case Command::open:
      if (it != streams_.end()) return;  // an open for a live id changes nothing
      streams_.try_emplace(h.streamId);
      backlog_.push_back(h.streamId);
      emit(Event::Kind::incoming, h.streamId);
      return;
    case Command::close:
      if (it == streams_.end() || it->second.finReceived) return;
      it->second.finReceived = true;
      emit(Event::Kind::readable, h.streamId);
      return;
    case Command::data: {
      // Data for a stream we no longer know (closed here) or after the peer's
      // close is dropped without touching the budget.
      if (data.empty() || it == streams_.end() || it->second.finReceived) return;
      auto& s = it->second;
      Bytes chunk;
      if (!spare_.empty()) {
        chunk.swap(spare_.back());
        spare_.pop_back();
      }
      chunk.assign(data.begin(), data.end());
      s.chunks.push_back(std::move(chunk));
      s.buffered += data.size();
      // Budget and buffered counts move by the same amount, which keeps their sum equal to
      // maxReceiveBuffer.
      budget_ -= static_cast<int64_t>(data.size());
      emit(Event::Kind::readable, h.streamId);
      return;
    }
    case Command::noop:
      return;
    case Command::windowUpdate:
      // Recorded for the stream; protocol version 1 sends without a window.
      if (it == streams_.end()) return;
      if (auto w = decodeWindowUpdate(data)) it->second.window = *w;
      return;
  }
}

void SessionCore::inputEnded(const Error& cause) {
  if (failed_) return;
  // Any unhandled bytes count here, whether part of a frame or whole frames held back by the
  // budget or backlog.
  if (cause.is(ErrEOF) && inEnd_ > inStart_) {
    end(Error::withDetail(ErrSessionBroken, ErrUnexpectedEOF.text));
  } else {
    end(Error::withDetail(ErrSessionBroken, cause ? cause.message() : std::string(ErrEOF.text)));
  }
}

// ---- streams ------------------------------------------------------------------

Result<SessionCore::Opened> SessionCore::openStream() {
  if (failed_) return fail(error_);
  uint64_t id = nextId_ + 2;
  // Skip ids the peer may already have used (it should not, but a clash
  // must not merge two streams).
  while (id <= std::numeric_limits<uint32_t>::max() && streams_.contains(static_cast<uint32_t>(id))) id += 2;
  // The 64-bit id makes the end visible: after 4294967295 comes 4294967297, which is refused
  // instead of wrapping to 1.
  if (id > std::numeric_limits<uint32_t>::max()) return fail(ErrGoAway);
  nextId_ = id;
  auto sid = static_cast<uint32_t>(id);
  streams_.try_emplace(sid);
  return Opened{sid, queueControl(Command::open, sid, false)};
}

std::optional<uint32_t> SessionCore::acceptStream() {
  if (backlog_.empty()) return std::nullopt;
  uint32_t id = backlog_.front();
  backlog_.pop_front();
  if (backlogHold_ && backlog_.size() < cfg_.acceptBacklog) {
    // Sampled before the hold is cleared; afterwards resumed() would see no change and emit
    // nothing.
    bool before = wantsInput();
    backlogHold_ = false;
    resumed(before);
  }
  return id;
}

Result<size_t> SessionCore::readStream(uint32_t id, std::span<uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return fail(ErrClosed);
  auto& s = it->second;
  size_t n = 0;
  while (n < out.size() && !s.chunks.empty()) {
    auto& c = s.chunks.front();
    // For chunks of 5 and 10 bytes and room for 8, the first pass copies 5 and drops the chunk,
    // the second copies 3 and leaves headOffset at 3.
    size_t k = std::min(out.size() - n, c.size() - s.headOffset);
    std::memcpy(out.data() + n, c.data() + s.headOffset, k);
    n += k;
    s.headOffset += k;
    if (s.headOffset == c.size()) {
      if (spare_.size() < kSpareChunks) spare_.push_back(std::move(c));
      s.chunks.pop_front();
      s.headOffset = 0;
    }
  }
  if (n > 0) {
    s.buffered -= n;
    giveBack(n);
    return n;
  }
  // Tested before the session's error, so a stream the peer had already closed still ends with
  // ErrEOF after a failure.
  if (s.finReceived) return fail(ErrEOF);
  if (failed_) return fail(error_);
  return 0;
}

size_t SessionCore::bufferedOn(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.buffered;
}

size_t SessionCore::bufferedTotal() const {
  size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.buffered;
  return n;
}

bool SessionCore::peerClosed(uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.finReceived;
}

std::optional<WindowUpdate> SessionCore::peerWindow(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  return it->second.window;
}

uint64_t SessionCore::writeStream(uint32_t id, std::span<const uint8_t> data) {
  // Every path returns a ticket, even after a failure, so callers wait and release in one way.
  uint64_t t = nextTicket_++;
  if (failed_) {
    tickets_[t] = TicketRec{TicketState::aborted, false};
    return t;
  }
  if (data.empty()) {
    tickets_[t] = TicketRec{TicketState::sent, false};
    return t;
  }
  tickets_[t] = TicketRec{};
  data_.push_back(Outgoing{t, Command::data, id, data, 0});
  emit(Event::Kind::sendReady);
  return t;
}

uint64_t SessionCore::closeStream(uint32_t id, bool detached) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // Must come before the erase, which destroys the count.
  giveBack(it->second.buffered);
  streams_.erase(it);
  if (failed_) return 0;
  // Data of this stream not yet put into frames will never go out, nor
  // will the rest of a write partly framed: the close frame goes first, and
  // nothing of the stream may follow it.
  for (auto q = data_.begin(); q != data_.end();) {
    if (q->streamId == id) {
      // If the write's last frame has already been taken, its entry is gone from data_ and the
      // ticket can still end as sent.
      finishTicket(q->ticket, TicketState::aborted);
      q = data_.erase(q);
    } else {
      ++q;
    }
  }
  return queueControl(Command::close, id, detached);
}

// ---- send side -------------------------------------------------------------------

uint64_t SessionCore::queueControl(Command cmd, uint32_t id, bool detached) {
  uint64_t t = nextTicket_++;
  tickets_[t] = TicketRec{TicketState::pending, detached};
  control_.push_back(Outgoing{t, cmd, id, {}, 0});
  emit(Event::Kind::sendReady);
  return t;
}

// One frame may be outstanding at a time: inFlight_ holds a single ticket, so frameSent must
// follow before the next call.
uint64_t SessionCore::takeFrame(Bytes& out) {
  if (failed_) return 0;
  std::deque<Outgoing>& q = !control_.empty() ? control_ : data_;
  if (q.empty()) return 0;
  Outgoing& o = q.front();
  // With maxFrameSize 1000, a write of 2500 bytes yields frames of 1000, 1000 and 500. Control
  // entries carry no data, so they give a bare header and are finished at once.
  size_t n = std::min(cfg_.maxFrameSize, o.data.size() - o.taken);
  out.resize(kHeaderSize + n);
  encodeHeader(FrameHeader{cfg_.version, static_cast<uint8_t>(o.cmd), static_cast<uint16_t>(n), o.streamId},
               out.data());
  if (n > 0) std::memcpy(out.data() + kHeaderSize, o.data.data() + o.taken, n);
  o.taken += n;
  uint64_t t = o.ticket;
  if (o.taken == o.data.size()) {
    inFlight_ = t;
    q.pop_front();
  } else {
    // More frames follow, so frameSent must leave this ticket pending.
    inFlight_ = 0;
  }
  return t;
}

void SessionCore::frameSent() {
  if (inFlight_ != 0) finishTicket(inFlight_, TicketState::sent);
  inFlight_ = 0;
}

void SessionCore::finishTicket(uint64_t ticket, TicketState st) {
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return;
  // Nobody releases a detached ticket, so its record goes as soon as it is done.
  if (it->second.detached) {
    tickets_.erase(it);
  } else {
    it->second.state = st;
  }
  emit(Event::Kind::ticketDone, 0, ticket);
}

TicketState SessionCore::ticketState(uint64_t ticket) const {
  auto it = tickets_.find(ticket);
  // Unknown tickets, released ones included, read as aborted, so a waiter never hangs on one.
  return it == tickets_.end() ? TicketState::aborted : it->second.state;
}

void SessionCore::release(uint64_t ticket) {
  if (tickets_.erase(ticket) == 0) return;
  auto drop = [ticket](std::deque<Outgoing>& q) {
    // Drops the entry's view of the caller's data, so takeFrame will not read that memory again.
    std::erase_if(q, [ticket](const Outgoing& o) { return o.ticket == ticket; });
  };
  drop(control_);
  drop(data_);
}

// ---- session -------------------------------------------------------------------

void SessionCore::giveBack(size_t n) {
  if (n == 0) return;
  bool before = wantsInput();
  // From -50, returning 30 gives -20 and no event; another 30 gives 10 and emits inputReady.
  budget_ += static_cast<int64_t>(n);
  resumed(before);
}

void SessionCore::resumed(bool before) {
  // Whether or not a frame is waiting in the buffer: the reader may have
  // stopped right after the frame that used the budget up.
  if (!before && wantsInput()) emit(Event::Kind::inputReady);
}

void SessionCore::end(Error e) {
  // The first cause wins; later calls leave error_ unchanged.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
  control_.clear();
  data_.clear();
  inFlight_ = 0;
  // Tickets already sent keep that state. No ticketDone is emitted for the aborted ones, so
  // waiters must also react to the failed event. Streams stay, so data already buffered can still
  // be read.
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second.detached) {
      it = tickets_.erase(it);
    } else {
      if (it->second.state == TicketState::pending) it->second.state = TicketState::aborted;
      ++it;
    }
  }
  // in_ stays: the reading task may be filling it right now.
  inStart_ = inEnd_ = 0;
  emit(Event::Kind::failed);
}

void SessionCore::takeEvents(std::vector<Event>& out) {
  out.clear();
  // The swap leaves the caller's old storage here, so both vectors keep their capacity for later
  // batches.
  out.swap(events_);
}

}  // namespace qv::mux
