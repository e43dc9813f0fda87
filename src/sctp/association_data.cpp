// Data transfer: queues, bundling, receive window, SACK generation and
// processing, congestion control, fast retransmit and T3-rtx.
#include <algorithm>

#include "core/strfmt.hpp"
#include "sctp/association.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/packet/param/outgoing_reset_request.hpp"
#include "sctp/util.hpp"

namespace qv::sctp {

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }

// A linear search over the streams seen so far. Adding 100 bytes for stream 1, 50 for stream 3 and
// 20 for stream 1 leaves the entries (1, 120) and (3, 50).
void addBytes(std::vector<std::pair<uint16_t, uint64_t>>& perStream, uint16_t si, uint64_t n) {
  for (auto& [id, total] : perStream)
    if (id == si) {
      total += n;
      return;
    }
  perStream.emplace_back(si, n);
}
}  // namespace

// Arguments are evaluated only when trace logging is on, so they must not have side effects. The
// do/while wrapper makes the macro a single statement, which its use as the body of an if without
// braces depends on.
#define QV_TRACE(...) \
  do {                \
    if (log_->enabled(LogLevel::Trace)) log_->tracef(__VA_ARGS__); \
  } while (0)

Error Association::sendPayloadData(std::vector<payloadDataPtr>& chunks) {
  {
    std::lock_guard lk(lock_);
    auto st = state();
    if (st != established) return Error::withDetail(ErrPayloadDataStateNotExist, strprintf("state=%s", String(st).c_str()));
    // The chunks are pushed under one hold of the lock, so no other sender's chunks land between
    // the fragments of a message. When the state check fails nothing has been moved and the
    // caller's vector is intact.
    for (auto& c : chunks) pendingQueue_.push(std::move(c));
  }
  awakeWriteLoop();
  return {};
}

size_t Association::bufferedAmount() const {
  std::lock_guard lk(lock_);
  // Counts bytes not sent yet and bytes sent but still held in flight.
  return pendingQueue_.getNumBytes() + inflightQueue_.getNumBytes();
}

uint32_t Association::receiveWindow() const {
  std::lock_guard lk(lock_);
  return getMyReceiverWindowCredit();
}

uint32_t Association::getMyReceiverWindowCredit() const {
  uint64_t bytesQueued = 0;
  for (const auto& [id, s] : streams_) bytesQueued += s->getNumBytesInReassemblyQueue();
  // Chunks that fill a gap are taken even without credit, so the queued bytes can exceed the
  // buffer size; the subtraction below would then wrap to a huge window.
  if (bytesQueued >= maxReceiveBufferSize_) return 0;
  return maxReceiveBufferSize_ - static_cast<uint32_t>(bytesQueued);
}

// ---- receiving DATA --------------------------------------------------------------

void Association::deliverToStream(const StreamPtr& s, const payloadDataPtr& d) {
  // Within a batch of received packets the reader is woken once, after it.
  if (s->handleData(d, !inboundBatch_) && inboundBatch_ &&
      std::find(readableInBatch_.begin(), readableInBatch_.end(), s) == readableInBatch_.end())
    readableInBatch_.push_back(s);
}

// Duplicates and chunks dropped for lack of space still reach the acknowledgement step at the end,
// which tells the peer again where reception stands. The returned packets are replies to reset
// requests; the SACK itself is built later by gatherOutboundSackPackets.
std::vector<packet> Association::handleData(const payloadDataPtr& d) {
  QV_TRACE("[%s] DATA: tsn=%u immediateSack=%s len=%zu", name_.c_str(), d->tsn, tf(d->immediateSack),
           d->userData.size());
  stats_.nDATAs.fetch_add(1, std::memory_order_relaxed);

  if (rx_.isAcceptable(*d)) {
    auto s = getOrCreateStream(d->streamIdentifier, true, PayloadTypeUnknown);
    if (!s) {
      log_->debugf("[%s] discard %u", name_.c_str(), d->streamSequenceNumber);
      // The chunk has not been recorded in rx_, so its TSN stays unacknowledged and the peer can
      // send it again.
      return {};
    }
    if (getMyReceiverWindowCredit() > 0) {
      rx_.accept(d);
      deliverToStream(s, d);
    } else {
      // With a full buffer, a chunk below the highest TSN received is still let in. It may
      // complete messages that the reader cannot take until the gap closes; refusing it could
      // leave the buffer full for good.
      if (rx_.fillsGap(Tsn(d->tsn))) {
        log_->debugf("[%s] receive buffer full, but accepted as this is a missing chunk with tsn=%u ssn=%u",
                     name_.c_str(), d->tsn, d->streamSequenceNumber);
        rx_.accept(d);
        deliverToStream(s, d);
      } else {
        log_->debugf("[%s] receive buffer full. dropping DATA with tsn=%u ssn=%u", name_.c_str(), d->tsn,
                     d->streamSequenceNumber);
      }
    }
  }
  return handlePeerLastTSNAndAcknowledgement(d->immediateSack);
}

std::vector<packet> Association::handlePeerLastTSNAndAcknowledgement(bool sackImmediately) {
  std::vector<packet> reply;
  // Must run after accept, so that the cumulative TSN read on the next line takes in the chunk
  // that just arrived, along with chunks beyond it that had been waiting for it.
  bool advanced = rx_.advance();
  const uint32_t peerLastTSN = rx_.cumulativeTsn().value();
  // Stored reset requests that the data now covers are carried out. Only
  // those are offered: answering "in progress" again for every stored
  // request on every advance would multiply one DATA chunk into up to a
  // thousand RECONFIG packets.
  if (advanced && reset_.holdsRequests()) {
    for (auto& req : reset_.requestsCoveredBy(Tsn(peerLastTSN))) {
      if (auto resp = resetStreamsIfAny(*req)) {
        log_->debugf("[%s] RESET RESPONSE: %s", name_.c_str(), resp->String().c_str());
        reply.push_back(std::move(*resp));
      }
    }
  }
  if (rx_.hasGaps()) QV_TRACE("[%s] packetloss: %s", name_.c_str(), rx_.gapsString().c_str());
  rx_.observe(sackImmediately);
  return reply;
}

chunkSelectiveAck Association::createSelectiveAckChunk() {
  chunkSelectiveAck sack = rx_.createSack(getMyReceiverWindowCredit());
  // Remembers that the peer was told of a window below a quarter of the buffer. It may then stop
  // sending, and with no DATA arriving no ordinary SACK would announce that space is free again;
  // onStreamRead does that.
  windowUpdateWanted_.store(sack.advertisedReceiverWindowCredit < maxReceiveBufferSize_ / 4,
                            std::memory_order_relaxed);
  return sack;
}

void Association::gatherOutboundSackPackets(std::vector<Bytes>& out) {
  if (!rx_.sackDue()) return;
  auto sack = createSelectiveAckChunk();
  stats_.nSACKsSent.fetch_add(1, std::memory_order_relaxed);
  if (log_->enabled(LogLevel::Debug)) log_->debugf("[%s] sending SACK: %s", name_.c_str(), sack.String().c_str());
  if (!pushSingleChunk(sack, out)) log_->warnf("[%s] failed to serialize a SACK packet", name_.c_str());
}

void Association::onStreamRead() {
  // A check without the lock, so that ordinary reads cost one atomic load. It is repeated under
  // the lock because another reader may have sent the update in the meantime.
  if (!windowUpdateWanted_.load(std::memory_order_relaxed)) return;
  bool wake = false;
  {
    std::lock_guard lk(lock_);
    if (!windowUpdateWanted_.load(std::memory_order_relaxed) || state() != established) return;
    uint32_t credit = getMyReceiverWindowCredit();
    // Waits for half of the buffer, twice the level that set the flag, so that small reads do not
    // each cause a SACK. With a buffer of 1 MiB the flag is set below 256 KiB and the update goes
    // out from 512 KiB.
    if (credit >= maxReceiveBufferSize_ / 2) {
      windowUpdateWanted_.store(false, std::memory_order_relaxed);
      log_->debugf("[%s] receive window reopened to %u: sending a window update", name_.c_str(), credit);
      rx_.requestImmediate();
      ackTimer_->stop();
      wake = true;
    }
  }
  if (wake) awakeWriteLoop();
}

// ---- processing SACKs ------------------------------------------------------------

Error Association::handleSack(const chunkSelectiveAck& s) {
  QV_TRACE("[%s] SACK: cumTSN=%u a_rwnd=%u", name_.c_str(), s.cumulativeTSNAck, s.advertisedReceiverWindowCredit);
  auto st = state();
  if (st != established && st != shutdownPending && st != shutdownReceived) return {};
  stats_.nSACKsReceived.fetch_add(1, std::memory_order_relaxed);

  // Only a strictly older SACK is ignored. One with an equal cumulative TSN goes on, since it can
  // carry new gap blocks or a new window.
  if (sna32GT(cumulativeTSNAckPoint_, s.cumulativeTSNAck)) {
    log_->debugf("[%s] SACK Cumulative ACK %u is older than ACK point %u", name_.c_str(), s.cumulativeTSNAck,
                 cumulativeTSNAckPoint_);
    return {};
  }
  // A cumulative ack of a TSN never sent would pop the whole in-flight
  // queue and then fail, leaving the ack point behind the queue for good;
  // refuse it before touching anything.
  if (sna32GTE(s.cumulativeTSNAck, myNextTSN_))
    return Error::withDetail(ErrInflightQueueTSNPop, strprintf("%u", s.cumulativeTSNAck));

  // A member reused between calls to spare an allocation per SACK. It has to be cleared here, or
  // bytes from the previous SACK would be counted again.
  bytesPerStream& bytesAckedPerStream = ackedScratch_;
  bytesAckedPerStream.clear();
  // Highest TSN newly acknowledged. It starts at the cumulative TSN, and processSelectiveAck
  // raises it for newly acknowledged gap blocks.
  uint32_t htna = s.cumulativeTSNAck;
  if (auto err = processSelectiveAck(s, bytesAckedPerStream, htna)) return err;

  uint64_t totalBytesAcked = 0;
  for (auto& [si, n] : bytesAckedPerStream) totalBytesAcked += n;

  bool cumTSNAckPointAdvanced = false;
  if (sna32LT(cumulativeTSNAckPoint_, s.cumulativeTSNAck)) {
    QV_TRACE("[%s] SACK: cumTSN advanced: %u -> %u", name_.c_str(), cumulativeTSNAckPoint_, s.cumulativeTSNAck);
    cumulativeTSNAckPoint_ = s.cumulativeTSNAck;
    cumTSNAckPointAdvanced = true;
    // Comes after processSelectiveAck has popped the acknowledged chunks, because it decides
    // between restarting and stopping T3-rtx by whether the in-flight queue is empty.
    onCumulativeTSNAckPointAdvanced(totalBytesAcked);
  }

  // Streams learn about released bytes once the lock is dropped.
  for (auto& [si, n] : bytesAckedPerStream) {
    auto it = streams_.find(si);
    if (it == streams_.end()) continue;
    deferred_.emplace_back(it->second, n);
    hasDeferred_.store(true, std::memory_order_release);
  }

  roomFreed_.store(true, std::memory_order_release);
  size_t inflight = inflightQueue_.getNumBytes();
  // The advertised window does not allow for data still on its way, so that is taken off: 100000
  // advertised with 30000 in flight leaves 70000. When more is in flight than advertised the
  // result is held at 0 instead of wrapping.
  setRwnd(inflight >= s.advertisedReceiverWindowCredit
              ? 0
              : s.advertisedReceiverWindowCredit - static_cast<uint32_t>(inflight));

  if (auto err = processFastRetransmission(s.cumulativeTSNAck, htna, cumTSNAckPointAdvanced)) return err;

  if (useForwardTSN_) {
    // The forward point must not lag behind what the peer has acknowledged, so it is pulled up
    // before the walk over abandoned chunks starts from it.
    if (sna32LT(advancedPeerTSNAckPoint_, cumulativeTSNAckPoint_)) advancedPeerTSNAckPoint_ = cumulativeTSNAckPoint_;
    advanceForwardTSNAckPoint();
    awakeWriteLoop();
  }
  // st was read at the start, so a state change made in the call shows up there as a difference
  // and wakes the write loop.
  postprocessSack(st, cumTSNAckPointAdvanced);
  return {};
}

Error Association::processSelectiveAck(const chunkSelectiveAck& s, bytesPerStream& bytesAckedPerStream,
                                        uint32_t& htna) {
  auto sample = [&](const chunkPayloadData& c) {
    // Moves the threshold to the next unsent TSN, so that the cumulative loop takes its next
    // sample from a chunk sent after this moment, about one per round trip.
    minTSN2MeasureRTT_ = myNextTSN_;
    Millis rtt = std::chrono::duration_cast<Millis>(clock_->now() - c.since);
    Millis srtt = rtoMgr_->setNewRTT(rtt);
    srtt_.store(srtt.count());
    QV_TRACE("[%s] SACK: measured-rtt=%f srtt=%f new-rto=%f", name_.c_str(), rtt.count(), srtt.count(),
             rtoMgr_->getRTO().count());
  };

  // Serial number comparison keeps the loop right across the wrap: with the ack point at
  // 0xfffffffe and a cumulative TSN of 1, i takes 0xffffffff, 0 and 1.
  for (uint32_t i = cumulativeTSNAckPoint_ + 1; sna32LTE(i, s.cumulativeTSNAck); ++i) {
    auto c = inflightQueue_.pop(i);
    if (!c) return Error::withDetail(ErrInflightQueueTSNPop, strprintf("%u", i));
    // A chunk already acknowledged by an earlier gap block had its bytes counted then, so it is
    // only popped here.
    if (!c->acked) {
      if (i == cumulativeTSNAckPoint_ + 1) t3RTX_->stop();
      addBytes(bytesAckedPerStream, c->streamIdentifier, c->userData.size());
      // A chunk sent more than once gives no sample, because the ack could belong to either
      // transmission.
      if (c->nSent == 1 && sna32GTE(c->tsn, minTSN2MeasureRTT_)) sample(*c);
    }
    if (cc_->onChunkAcked(Tsn(c->tsn))) log_->debugf("[%s] exit fast-recovery", name_.c_str());
  }

  for (const auto& b : s.gapAckBlocks) {
    // Block bounds are offsets from the cumulative TSN: with 100 and a block of 2 to 3, TSNs 102
    // and 103 have arrived and 101 is missing. off is wider than the 16-bit bounds, so a block
    // ending at 65535 still ends the loop.
    for (uint32_t off = b.start; off <= b.end; ++off) {
      uint32_t tsn = s.cumulativeTSNAck + off;
      auto* c = inflightQueue_.get(tsn);
      if (!c) return Error::withDetail(ErrTSNRequestNotExist, strprintf("%u", tsn));
      if (!c->acked) {
        uint16_t si = c->streamIdentifier;
        // The chunk is marked and stays queued, since it can only be popped in TSN order once the
        // cumulative TSN passes it.
        size_t n = inflightQueue_.markAsAcked(tsn);
        addBytes(bytesAckedPerStream, si, n);
        QV_TRACE("[%s] tsn=%u has been sacked", name_.c_str(), c->tsn);
        if (c->nSent == 1) sample(*c);
        if (sna32LT(htna, tsn)) htna = tsn;
      }
    }
  }
  return {};
}

void Association::onCumulativeTSNAckPointAdvanced(uint64_t totalBytesAcked) {
  if (!inflightQueue_.empty()) {
    QV_TRACE("[%s] T3-rtx timer start (pt2)", name_.c_str());
    // Some data is still outstanding, so the timer runs anew for the chunk that is now the
    // earliest.
    t3RTX_->start(rtoMgr_->getRTO());
  } else {
    QV_TRACE("[%s] SACK: no more packet in-flight (pending=%zu)", name_.c_str(), pendingQueue_.size());
    t3RTX_->stop();
  }
  const auto acked = static_cast<unsigned long long>(totalBytesAcked);
  // The second argument tells whether more data is waiting, a sign that the window and not the
  // application is limiting the sender.
  switch (cc_->onCumulativeAckAdvanced(totalBytesAcked, !pendingQueue_.empty())) {
    case CongestionControl::Growth::congestionAvoidance:
      QV_TRACE("[%s] updated cwnd=%u ssthresh=%u acked=%llu (CA)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(), acked);
      break;
    case CongestionControl::Growth::slowStart:
      QV_TRACE("[%s] updated cwnd=%u ssthresh=%u acked=%llu (SS)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(), acked);
      break;
    case CongestionControl::Growth::held:
      QV_TRACE("[%s] cwnd did not grow: cwnd=%u ssthresh=%u acked=%llu FR=%s pending=%zu", name_.c_str(), cc_->cwnd(),
               cc_->ssthresh(), acked, tf(cc_->inFastRecovery()), pendingQueue_.size());
      break;
    case CongestionControl::Growth::none:
      break;
  }
}

Error Association::processFastRetransmission(uint32_t cumTSNAckPoint, uint32_t htna, bool cumTSNAckPointAdvanced) {
  if (!cc_->inFastRecovery() || cumTSNAckPointAdvanced) {
    // The bound itself is excluded. Outside recovery only chunks below htna count as missed:
    // cumulative TSN 10 and htna 13 give a miss to 11 and 12. In recovery the whole queue counts:
    // five chunks after 10 give a bound of 16, so 11 to 15 are visited.
    uint32_t maxTSN = !cc_->inFastRecovery() ? htna : cumTSNAckPoint + static_cast<uint32_t>(inflightQueue_.size()) + 1;
    for (uint32_t tsn = cumTSNAckPoint + 1; sna32LT(tsn, maxTSN); ++tsn) {
      auto* c = inflightQueue_.get(tsn);
      if (!c) return Error::withDetail(ErrTSNRequestNotExist, strprintf("%u", tsn));
      if (!c->acked && !c->abandoned() && c->missIndicator < 3) {
        ++c->missIndicator;
        // The test for exactly 3, with the counter stopping there, lets a chunk report its third
        // miss once.
        if (c->missIndicator == 3 && cc_->onThirdMiss(Tsn(htna))) {
          willRetransmitFast_ = true;
          QV_TRACE("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (FR)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
                   inflightQueue_.getNumBytes());
        }
      }
    }
  }
  // During recovery an advance that does not end it suggests a further hole, so another fast
  // retransmission is tried without waiting for three more misses.
  if (cc_->inFastRecovery() && cumTSNAckPointAdvanced) willRetransmitFast_ = true;
  return {};
}

void Association::postprocessSack(associationState oldState, bool shouldAwakeWriteLoop) {
  if (!inflightQueue_.empty()) {
    QV_TRACE("[%s] T3-rtx timer start (pt3)", name_.c_str());
    // While data is outstanding the shutdown states wait; the branches below move on only once the
    // in-flight queue is empty.
    t3RTX_->start(rtoMgr_->getRTO());
  } else if (oldState == shutdownPending) {
    willSendShutdown_ = true;
    setState(shutdownSent);
  } else if (oldState == shutdownReceived) {
    willSendShutdownAck_ = true;
    setState(shutdownAckSent);
  }
  if (shouldAwakeWriteLoop || state() != oldState) awakeWriteLoop();
}

// ---- sending DATA ----------------------------------------------------------------

void Association::checkPartialReliabilityStatus(chunkPayloadData& c) {
  // DCEP messages, which open WebRTC data channels, are exempt from abandonment: the peer has to
  // receive them whatever reliability the channel itself uses.
  if (!useForwardTSN_ || c.payloadType == PayloadTypeWebRTCDCEP) return;
  auto it = streams_.find(c.streamIdentifier);
  if (it == streams_.end()) {
    log_->errorf("[%s] stream %u not found)", name_.c_str(), c.streamIdentifier);
    return;
  }
  uint8_t type;
  uint32_t value;
  it->second->reliability(type, value);
  if (type == ReliabilityTypeRexmit) {
    if (c.nSent >= value) {
      c.setAbandoned(true);
      QV_TRACE("[%s] marked as abandoned: tsn=%u ppi=%u (remix: %u)", name_.c_str(), c.tsn, c.payloadType, c.nSent);
    }
  } else if (type == ReliabilityTypeTimed) {
    // since is set when the chunk leaves the pending queue, and the retransmission code here does
    // not renew it, so the lifetime runs from the first transmission.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - c.since).count();
    if (elapsed >= static_cast<int64_t>(value)) {
      c.setAbandoned(true);
      QV_TRACE("[%s] marked as abandoned: tsn=%u ppi=%u (timed: %lld)", name_.c_str(), c.tsn, c.payloadType,
               static_cast<long long>(elapsed));
    }
  }
}

// TSNs are handed out here and not when the message is queued, so they follow the real order of
// sending and the in-flight queue stays without holes. The send time and count must be set before
// the reliability check, which reads them.
void Association::movePendingDataChunkToInflightQueue(const payloadDataPtr& c) {
  if (auto err = pendingQueue_.pop(c.get()))
    log_->errorf("[%s] failed to pop from pending queue: %s", name_.c_str(), err.message().c_str());
  if (c->endingFragment) c->setAllInflight();
  c->tsn = myNextTSN_++;
  c->since = clock_->now();
  c->nSent = 1;
  checkPartialReliabilityStatus(*c);
  QV_TRACE("[%s] sending ppi=%u tsn=%u ssn=%u sent=%u len=%zu (%s,%s)", name_.c_str(), c->payloadType, c->tsn,
           c->streamSequenceNumber, c->nSent, c->userData.size(), tf(c->beginningFragment), tf(c->endingFragment));
  inflightQueue_.pushNoCheck(c);
}

std::pair<std::vector<payloadDataPtr>, std::vector<uint16_t>> Association::popPendingDataChunksToSend() {
  std::vector<payloadDataPtr> chunks;
  std::vector<uint16_t> sis;
  if (pendingQueue_.empty()) return {chunks, sis};
  for (;;) {
    payloadDataPtr c = pendingQueue_.peekPtr();
    if (!c) break;
    size_t dataLen = c->userData.size();
    if (dataLen == 0) {  // a reset marker
      sis.push_back(c->streamIdentifier);
      if (auto err = pendingQueue_.pop(c.get()))
        log_->errorf("failed to pop from pending queue: %s", err.message().c_str());
      continue;
    }
    // Both limits must admit the whole chunk. With cwnd 4380 and 3600 bytes in flight, a 1200-byte
    // chunk waits, as 4800 would exceed the window. The loop stops at the first chunk that does
    // not fit and does not look for a smaller one behind it.
    if (cc_->cwnd() < dataLen + inflightQueue_.getNumBytes()) break;
    uint32_t rwnd = rwnd_.load();
    if (rwnd < dataLen) break;
    // Taken off at once so that the next round sees the smaller window; the next SACK sets the
    // value afresh from the peer's figure.
    setRwnd(rwnd - static_cast<uint32_t>(dataLen));
    movePendingDataChunkToInflightQueue(c);
    chunks.push_back(std::move(c));
  }
  // Nothing in flight and nothing chosen: one chunk probes a closed window.
  if (chunks.empty() && inflightQueue_.empty()) {
    if (payloadDataPtr c = pendingQueue_.peekPtr()) {
      movePendingDataChunkToInflightQueue(c);
      chunks.push_back(std::move(c));
    }
  }
  return {chunks, sis};
}

// Fills packets greedily in the order given, up to mtu_. failText is a format string that must
// take exactly one string, the association's name. When a chunk cannot be serialized its whole
// packet is dropped, though its chunks stay in the in-flight queue.
void Association::bundleDataChunksIntoPackets(const std::vector<payloadDataPtr>& chunks, std::vector<Bytes>& out,
                                              const char* failText) {
  // DATA packets never hold INIT or COOKIE ECHO.
  const bool doChecksum = !sendZeroChecksum_;
  Bytes cur;
  size_t nInPacket = 0;
  bool good = true;
  uint32_t bytesInPacket = commonHeaderSize;
  auto closePacket = [&] {
    if (good) {
      finishPacket(cur, doChecksum);
      out.push_back(std::move(cur));
    } else {
      log_->warnf(failText, name_.c_str());
    }
    // A moved-from buffer has no dependable content, so cur is given a fresh value before the next
    // packet begins.
    cur = Bytes();
    nInPacket = 0;
    good = true;
    bytesInPacket = commonHeaderSize;
  };
  for (const auto& c : chunks) {
    uint32_t len = static_cast<uint32_t>(c->userData.size());
    // The test for a nonempty packet lets a chunk larger than the MTU go out alone instead of
    // closing empty packets. With SCTP's 12-byte common header, 16-byte DATA header and an MTU of
    // 1200, two 500-byte chunks make 1044 bytes and a third would make 1560, so it starts a new
    // packet.
    if (bytesInPacket + dataChunkHeaderSize + len > mtu_ && nInPacket != 0) closePacket();
    if (nInPacket == 0) {
      cur = takeBuffer();
      beginPacket(cur, sourcePort_, destinationPort_, peerVerificationTag_);
    }
    if (good && appendChunk(cur, *c)) good = false;
    ++nInPacket;
    bytesInPacket += dataChunkHeaderSize + len + static_cast<uint32_t>(getPadding(len));
  }
  if (nInPacket != 0) closePacket();
}

void Association::gatherOutboundDataAndReconfigPackets(std::vector<Bytes>& out) {
  auto [chunks, sis] = popPendingDataChunksToSend();
  if (!chunks.empty()) {
    QV_TRACE("[%s] T3-rtx timer start (pt1)", name_.c_str());
    t3RTX_->start(rtoMgr_->getRTO());
    bundleDataChunksIntoPackets(chunks, out, "[%s] failed to serialize a DATA packet");
  }
  // Called even when no DATA was chosen. Resets popped in this round are appended after the DATA
  // packets, so the data queued ahead of a reset marker precedes it in out.
  gatherOutboundReconfigPackets(sis, out);
}

std::vector<payloadDataPtr> Association::getDataPacketsToRetransmit() {
  std::vector<payloadDataPtr> chunks;
  // Nothing was marked since the last walk that took every marked chunk:
  // spare the walk over the whole in-flight queue on every round.
  if (!retransmitMarked_) return chunks;
  uint32_t rwnd = rwnd_.load();
  uint32_t awnd = std::min(cc_->cwnd(), rwnd);
  uint64_t bytesToSend = 0;
  bool leftMarked = false;
  for (uint32_t i = 0;; ++i) {
    uint32_t tsn = cumulativeTSNAckPoint_ + i + 1;
    auto* c = inflightQueue_.get(tsn);
    if (!c) break;
    if (!c->retransmit) continue;
    size_t len = c->userData.size();
    // The earliest outstanding chunk goes out even if the peer's window is too small for it.
    // Without this a closed window could block retransmission with nothing left to draw a new
    // SACK.
    bool probe = i == 0 && rwnd < len;
    // The budget covers only what this call resends. With awnd 3000 and 1200-byte chunks, two go
    // out and the third stays marked for a later round.
    if (!probe && bytesToSend + len > awnd) {
      leftMarked = true;
      break;
    }
    c->retransmit = false;
    bytesToSend += len;
    ++c->nSent;
    checkPartialReliabilityStatus(*c);
    QV_TRACE("[%s] retransmitting tsn=%u ssn=%u sent=%u", name_.c_str(), c->tsn, c->streamSequenceNumber, c->nSent);
    chunks.push_back(inflightQueue_.getPtr(tsn));
    if (probe) {
      leftMarked = true;  // the walk stops here; later chunks may be marked
      break;
    }
  }
  // The flag may be cleared only after the walk reached the end of the queue. Clearing it after an
  // early stop would strand the remaining marked chunks, as the next call would return at once.
  if (!leftMarked) retransmitMarked_ = false;
  return chunks;
}

void Association::gatherDataPacketsToRetransmit(std::vector<Bytes>& out) {
  auto chunks = getDataPacketsToRetransmit();
  if (chunks.empty()) return;
  bundleDataChunksIntoPackets(chunks, out, "[%s] failed to serialize a DATA packet to be retransmitted");
}

// Builds at most one packet and looks at neither cwnd nor rwnd. Chunks that do not fit wait until
// the flag is set again or T3-rtx marks them.
void Association::gatherOutboundFastRetransmissionPackets(std::vector<Bytes>& out) {
  if (!willRetransmitFast_) return;
  // Cleared before the walk, so each request from the SACK code leads to one attempt, even when no
  // chunk qualifies.
  willRetransmitFast_ = false;
  std::vector<payloadDataPtr> toFastRetrans;
  uint32_t fastRetransSize = commonHeaderSize;
  for (uint32_t i = 0;; ++i) {
    uint32_t tsn = cumulativeTSNAckPoint_ + i + 1;
    auto* c = inflightQueue_.get(tsn);
    if (!c) break;
    // A chunk resent before is left to T3-rtx, since nSent above 1 rules out a second fast
    // retransmission. `continue` is used because later chunks may still qualify.
    if (c->acked || c->abandoned() || c->nSent > 1 || c->missIndicator < 3) continue;
    uint32_t dataChunkSize = dataChunkHeaderSize + static_cast<uint32_t>(c->userData.size());
    if (fastRetransSize + dataChunkSize > mtu_) break;
    fastRetransSize += dataChunkSize;
    stats_.nFastRetrans.fetch_add(1, std::memory_order_relaxed);
    ++c->nSent;
    checkPartialReliabilityStatus(*c);
    QV_TRACE("[%s] fast-retransmit: tsn=%u sent=%u htna=%u", name_.c_str(), c->tsn, c->nSent,
             cc_->fastRecoveryExitPoint().value());
    toFastRetrans.push_back(inflightQueue_.getPtr(tsn));
  }
  if (toFastRetrans.empty()) return;
  packet p = newPacket();
  for (auto& c : toFastRetrans) p.chunks.push_back(c);
  bool ok;
  auto b = marshalPacket(p, &ok);
  if (!ok) {
    log_->warnf("[%s] failed to serialize a DATA packet to be fast-retransmitted", name_.c_str());
    return;
  }
  out.push_back(std::move(b));
}

// Sends nothing itself: it shrinks the congestion window and marks chunks, which
// getDataPacketsToRetransmit then picks up within the new window.
void Association::onT3RtxTimeout(unsigned nRtos) {
  stats_.nT3Timeouts.fetch_add(1, std::memory_order_relaxed);
  cc_->onRetransmissionTimeout();
  QV_TRACE("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (RTO)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
           inflightQueue_.getNumBytes());
  if (useForwardTSN_) advanceForwardTSNAckPoint();
  log_->debugf("[%s] T3-rtx timed out: nRtos=%u cwnd=%u ssthresh=%u", name_.c_str(), nRtos, cc_->cwnd(),
               cc_->ssthresh());
  inflightQueue_.markAllToRetrasmit();
  // Has to accompany the marking, because getDataPacketsToRetransmit returns without looking at
  // the queue while this is false.
  retransmitMarked_ = true;
}

}  // namespace qv::sctp
