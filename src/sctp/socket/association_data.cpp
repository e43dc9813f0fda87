// Data transfer: queues, bundling, receive window, SACK generation and
// processing, congestion control, fast retransmit and T3-rtx.
#include <algorithm>

#include "core/strfmt.hpp"
#include "sctp/socket/association.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/packet/param/outgoing_reset_request.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

// The arguments are evaluated only when trace logging is on, so none of them may carry a side
// effect the code relies on. The do/while wrapper makes the macro a single statement, which lets
// it follow an if without braces, as the gap report in handlePeerLastTSNAndAcknowledgement does.
#define QV_TRACE(...) \
  do {                \
    if (log_->enabled(LogLevel::Trace)) log_->tracef(__VA_ARGS__); \
  } while (0)

// Queues the chunks under lock_ and transmits only after letting go of it, because the gathering
// behind transmitOrWake takes lock_ itself. On success the caller's vector is left holding
// moved-from pointers; when the state is wrong nothing is queued and the vector is untouched.
Error Association::sendPayloadData(std::vector<payloadDataPtr>& chunks) {
  {
    std::lock_guard lk(lock_);
    auto st = state();
    if (st != established) return Error::withDetail(ErrPayloadDataStateNotExist, strprintf("state=%s", String(st).c_str()));
    for (auto& c : chunks) pendingQueue_.push(std::move(c));
  }
  transmitOrWake();
  return {};
}

// Counts bytes not yet sent plus bytes sent but still outstanding. waitForRoom compares this sum
// with its limit, so moving a chunk from pending to in flight frees no room for writers. Takes
// lock_, so code already holding it must not call this.
size_t Association::bufferedAmount() const {
  std::lock_guard lk(lock_);
  return pendingQueue_.getNumBytes() + rtx_.outstandingBytes();
}

uint32_t Association::receiveWindow() const {
  std::lock_guard lk(lock_);
  return getMyReceiverWindowCredit();
}

// Expects lock_ to be held, since it walks streams_. With a buffer limit of 1000 and 300 bytes
// awaiting reassembly the credit is 700; at 1000 or more it is 0. The early return matters because
// handleData may accept a gap-filling chunk with no credit left, and the unsigned subtraction
// would then wrap.
uint32_t Association::getMyReceiverWindowCredit() const {
  uint64_t bytesQueued = 0;
  for (const auto& [id, s] : streams_) bytesQueued += s->getNumBytesInReassemblyQueue();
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

std::vector<packet> Association::handleData(const payloadDataPtr& d) {
  QV_TRACE("[%s] DATA: tsn=%u immediateSack=%s len=%zu", name_.c_str(), d->tsn, tf(d->immediateSack),
           d->userData.size());
  stats_.nDATAs.fetch_add(1, std::memory_order_relaxed);

  if (rx_.isAcceptable(*d)) {
    // The stream is looked up before rx_.accept, so a chunk that gets no stream is never recorded
    // as received, and this path also skips the acknowledgement step.
    auto s = getOrCreateStream(d->streamIdentifier, true, PayloadTypeUnknown);
    if (!s) {
      log_->debugf("[%s] discard %u", name_.c_str(), d->streamSequenceNumber);
      return {};
    }
    if (getMyReceiverWindowCredit() > 0) {
      rx_.accept(d);
      deliverToStream(s, d);
    } else {
      // With no credit left, a chunk is still taken if it fills a gap: data already queued may be
      // waiting for exactly this TSN, and refusing it could keep that data from being read and the
      // window from reopening. Other chunks are dropped without being recorded.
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
  // Reached for unacceptable and dropped chunks too, so the receive tracker's acknowledgement
  // state is updated for them as well.
  return handlePeerLastTSNAndAcknowledgement(d->immediateSack);
}

// Advances the cumulative TSN, carries out the resets this releases, then updates the
// acknowledgement state. The returned packets are reset responses only; a SACK is built later by
// gatherOutboundSackPackets, once rx_ reports one due.
std::vector<packet> Association::handlePeerLastTSNAndAcknowledgement(bool sackImmediately) {
  std::vector<packet> reply;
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

// Besides building the SACK, remembers whether it advertised less than a quarter of the buffer.
// onStreamRead then waits for half the buffer to be free before announcing it: with a limit of
// 1000, a credit of 249 sets the flag and the update goes out at 500 or more. The distance between
// the two marks keeps small reads from each causing a SACK.
chunkSelectiveAck Association::createSelectiveAckChunk() {
  chunkSelectiveAck sack = rx_.createSack(getMyReceiverWindowCredit());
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
  // Checked first without the lock so that an ordinary read costs one atomic load. The test is
  // repeated under lock_ because another reader, or a newer SACK, may have cleared the flag
  // meanwhile.
  if (!windowUpdateWanted_.load(std::memory_order_relaxed)) return;
  bool wake = false;
  {
    std::lock_guard lk(lock_);
    if (!windowUpdateWanted_.load(std::memory_order_relaxed) || state() != established) return;
    uint32_t credit = getMyReceiverWindowCredit();
    if (credit >= maxReceiveBufferSize_ / 2) {
      windowUpdateWanted_.store(false, std::memory_order_relaxed);
      log_->debugf("[%s] receive window reopened to %u: sending a window update", name_.c_str(), credit);
      // The SACK is now to go out at once, so the delayed-acknowledgement timer has nothing left
      // to wait for.
      rx_.requestImmediate();
      ackTimer_->stop();
      wake = true;
    }
  }
  if (wake) transmitOrWake();
}

// ---- processing SACKs ------------------------------------------------------------

Error Association::handleSack(const chunkSelectiveAck& s, TimePoint now) {
  QV_TRACE("[%s] SACK: cumTSN=%u a_rwnd=%u", name_.c_str(), s.cumulativeTSNAck, s.advertisedReceiverWindowCredit);
  auto st = state();
  // In other states a SACK is ignored without an error. The state read here is also handed to
  // postprocessSack, which uses it to choose the shutdown step and to notice a transition.
  if (st != established && st != shutdownPending && st != shutdownReceived) return {};
  stats_.nSACKsReceived.fetch_add(1, std::memory_order_relaxed);

  // A member reused from one SACK to the next; its contents hold only until the next call, so
  // nothing may keep a reference to them.
  RetransmissionQueue::SackOutcome& r = sackScratch_;
  if (auto err = rtx_.handleSack(s, Tsn(myNextTSN_), r)) return err;
  // An out-of-date SACK is dropped whole, its advertised window included, since that window
  // describes an earlier moment at the peer.
  if (r.stale) {
    log_->debugf("[%s] SACK Cumulative ACK %u is older than ACK point %u", name_.c_str(), s.cumulativeTSNAck,
                 rtx_.cumulativeAckPoint().value());
    return {};
  }
  const Tsn cumAck(s.cumulativeTSNAck);
  // Runs before the congestion window is grown, so that an exit from fast recovery and a new RTO
  // are already in effect when onCumulativeTSNAckPointAdvanced adjusts cwnd and starts T3-rtx.
  processSelectiveAck(r, cumAck, now);

  if (r.ackPointAdvanced) {
    QV_TRACE("[%s] SACK: cumTSN advanced: %u -> %u", name_.c_str(), r.previousAckPoint.value(), s.cumulativeTSNAck);
    onCumulativeTSNAckPointAdvanced(r.totalBytes, now);
  }

  // Streams learn about released bytes once the lock is dropped.
  for (auto& [si, n] : r.bytesPerStream) {
    auto it = streams_.find(si.value());
    if (it == streams_.end()) continue;
    // runDeferred swaps this list out after the packet is handled and makes the stream calls
    // without lock_. The flag lets it skip taking the lock when the list is empty.
    deferred_.emplace_back(it->second, n);
    hasDeferred_.store(true, std::memory_order_release);
  }

  // Only a note that space may be free; runDeferred turns it into the actual wake-up of waiting
  // writers, outside lock_.
  roomFreed_.store(true, std::memory_order_release);
  size_t inflight = rtx_.outstandingBytes();
  // The advertised window does not allow for data still on its way, so the bytes in flight are
  // taken off. With 100000 advertised and 30000 outstanding, 70000 may still be sent; with 100000
  // or more outstanding the result is 0 instead of an unsigned wrap.
  setRwnd(inflight >= s.advertisedReceiverWindowCredit
              ? 0
              : s.advertisedReceiverWindowCredit - static_cast<uint32_t>(inflight));

  processFastRetransmission(cumAck, r.htna, r.ackPointAdvanced);

  if (useForwardTSN_) {
    rtx_.advanceForwardTsnPoint();
    wantWrite();
  }
  postprocessSack(st, r.ackPointAdvanced, now);
  return {};
}

// Feeds one sample to the RTO manager and publishes the smoothed value in srtt_. T3-rtx starts
// later in the same SACK read the RTO again and so use the updated figure.
void Association::measureRtt(TimePoint sentAt, TimePoint now) {
  Millis rtt = std::chrono::duration_cast<Millis>(now - sentAt);
  Millis srtt = rtoMgr_->setNewRTT(rtt);
  srtt_.store(srtt.count());
  QV_TRACE("[%s] SACK: measured-rtt=%f srtt=%f new-rto=%f", name_.c_str(), rtt.count(), srtt.count(),
           rtoMgr_->getRTO().count());
}

// Walks each TSN the cumulative point passed over: from 10 to 13 it visits 11, 12 and 13, and with
// no advance it visits none. The cumulative RTT sample is taken when its TSN comes up, and samples
// from gap blocks follow afterwards.
void Association::processSelectiveAck(const RetransmissionQueue::SackOutcome& r, Tsn cumulativeTsnAck, TimePoint now) {
  // The timer covered the earliest outstanding chunk, which is now acknowledged. postprocessSack
  // starts it again if anything is still in flight.
  if (r.firstOutstandingAcked) t3RTX_->stop();
  // Every chunk that left the queue may end fast recovery.
  for (Tsn t = r.previousAckPoint.next(); t <= cumulativeTsnAck; ++t) {
    if (r.cumulativeSample && r.cumulativeSample->tsn == t) measureRtt(r.cumulativeSample->sentAt, now);
    if (cc_->onChunkAcked(t)) log_->debugf("[%s] exit fast-recovery", name_.c_str());
  }
  for (TimePoint sentAt : r.gapSamples) measureRtt(sentAt, now);
}

void Association::onCumulativeTSNAckPointAdvanced(uint64_t totalBytesAcked, TimePoint now) {
  if (!rtx_.empty()) {
    QV_TRACE("[%s] T3-rtx timer start (pt2)", name_.c_str());
    t3RTX_->start(rtoMgr_->getRTO(), now);
  } else {
    QV_TRACE("[%s] SACK: no more packet in-flight (pending=%zu)", name_.c_str(), pendingQueue_.size());
    t3RTX_->stop();
  }
  const auto acked = static_cast<unsigned long long>(totalBytesAcked);
  // The window is changed inside this call; the switch only picks the trace line. The second
  // argument tells the controller whether more data is waiting to be sent.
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

void Association::processFastRetransmission(Tsn cumTSNAckPoint, Tsn htna, bool cumTSNAckPointAdvanced) {
  // onThirdMiss is consulted only when countMisses reports a chunk, and its answer decides whether
  // a retransmission is requested.
  if (rtx_.countMisses(cumTSNAckPoint, htna, cc_->inFastRecovery(), cumTSNAckPointAdvanced) &&
      cc_->onThirdMiss(htna)) {
    rtx_.requestFastRetransmit();
    QV_TRACE("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (FR)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
             rtx_.outstandingBytes());
  }
  // During recovery, each advance of the ack point asks for another fast retransmission, so
  // further losses need not wait for T3-rtx.
  if (cc_->inFastRecovery() && cumTSNAckPointAdvanced) rtx_.requestFastRetransmit();
}

void Association::postprocessSack(associationState oldState, bool shouldAwakeWriteLoop, TimePoint now) {
  if (!rtx_.empty()) {
    QV_TRACE("[%s] T3-rtx timer start (pt3)", name_.c_str());
    // Shutdown moves on only in the branches below, that is, once no sent data remains
    // unacknowledged. They set a flag for the chunk to send and change the state, and the state
    // change in turn triggers the write request at the end.
    t3RTX_->start(rtoMgr_->getRTO(), now);
  } else if (oldState == shutdownPending) {
    willSendShutdown_ = true;
    setState(shutdownSent);
  } else if (oldState == shutdownReceived) {
    willSendShutdownAck_ = true;
    setState(shutdownAckSent);
  }
  if (shouldAwakeWriteLoop || state() != oldState) wantWrite();
}

// ---- sending DATA ----------------------------------------------------------------

void Association::checkPartialReliabilityStatus(chunkPayloadData& c, TimePoint now) {
  // Abandoning a chunk requires telling the peer to skip it, which needs FORWARD TSN. DCEP
  // messages set up data channels and are exempt, so they stay reliable whatever the stream's
  // setting.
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
    // nSent includes the first transmission: with a value of 3, a chunk is marked when this check
    // sees nSent at 3.
    if (c.nSent >= value) {
      c.setAbandoned(true);
      QV_TRACE("[%s] marked as abandoned: tsn=%u ppi=%u (remix: %u)", name_.c_str(), c.tsn, c.payloadType, c.nSent);
    }
  } else if (type == ReliabilityTypeTimed) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since).count();
    // The age runs from c.since, set when the chunk leaves the pending queue, so time spent queued
    // does not count. With a value of 500, a chunk aged 499 ms is kept and one aged 500 ms is
    // marked.
    if (elapsed >= static_cast<int64_t>(value)) {
      c.setAbandoned(true);
      QV_TRACE("[%s] marked as abandoned: tsn=%u ppi=%u (timed: %lld)", name_.c_str(), c.tsn, c.payloadType,
               static_cast<long long>(elapsed));
    }
  }
}

void Association::movePendingDataChunkToInflightQueue(const payloadDataPtr& c, TimePoint now) {
  if (auto err = pendingQueue_.pop(c.get()))
    log_->errorf("[%s] failed to pop from pending queue: %s", name_.c_str(), err.message().c_str());
  // Every chunk sent takes its length from the peer's window, down to 0 for
  // a probe larger than what was left, so that nothing follows a probe
  // before the peer has answered it.
  const auto len = static_cast<uint32_t>(c->userData.size());
  const uint32_t rwnd = rwnd_.load();
  setRwnd(rwnd > len ? rwnd - len : 0);
  if (c->endingFragment) c->setAllInflight();
  // TSNs are assigned only here, so they follow the order of first transmission. since and nSent
  // must be set before the reliability check, which reads both.
  c->tsn = myNextTSN_++;
  c->since = now;
  c->nSent = 1;
  checkPartialReliabilityStatus(*c, now);
  QV_TRACE("[%s] sending ppi=%u tsn=%u ssn=%u sent=%u len=%zu (%s,%s)", name_.c_str(), c->payloadType, c->tsn,
           c->streamSequenceNumber, c->nSent, c->userData.size(), tf(c->beginningFragment), tf(c->endingFragment));
  rtx_.add(c);
}

void Association::popPendingDataChunksToSend(TimePoint now, std::vector<payloadDataPtr>& chunks,
                                             std::vector<uint16_t>& sis) {
  if (pendingQueue_.empty()) return;
  for (;;) {
    payloadDataPtr c = pendingQueue_.peekPtr();
    if (!c) break;
    size_t dataLen = c->userData.size();
    if (dataLen == 0) {  // a reset marker
      // Markers carry no bytes and pass regardless of both windows. The stream id is collected for
      // the reconfig step, which runs after the data chosen in this round has been packed.
      sis.push_back(c->streamIdentifier);
      if (auto err = pendingQueue_.pop(c.get()))
        log_->errorf("failed to pop from pending queue: %s", err.message().c_str());
      continue;
    }
    // Chunks moved in this round already count as outstanding. With cwnd 4800 and 3600 in flight,
    // a chunk of 1200 still goes and one of 1201 stops the loop. Stopping, instead of trying a
    // smaller chunk further back, keeps the queue's order.
    if (cc_->cwnd() < dataLen + rtx_.outstandingBytes()) break;
    if (rwnd_.load() < dataLen) break;
    movePendingDataChunkToInflightQueue(c, now);
    chunks.push_back(std::move(c));
  }
  // Nothing in flight and nothing chosen: one chunk probes a closed window.
  if (chunks.empty() && rtx_.empty()) {
    // The loop has already consumed any reset markers at the head, so this is a data chunk. Once
    // it is in rtx_ the outer condition fails, which limits probing to one chunk at a time.
    if (payloadDataPtr c = pendingQueue_.peekPtr()) {
      movePendingDataChunkToInflightQueue(c, now);
      chunks.push_back(std::move(c));
    }
  }
}

// Packs chunks in order, starting a new packet when the next would pass mtu_. With a 12-byte
// common header, 16-byte chunk headers and an mtu_ of 1200, chunks of 501 bytes bring the count to
// 532 and then 1052, padding included; a third would reach 1569, so it opens a new packet.
// failText must be a format with one %s, for the name.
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
    cur = Bytes();
    nInPacket = 0;
    good = true;
    bytesInPacket = commonHeaderSize;
  };
  for (const auto& c : chunks) {
    uint32_t len = static_cast<uint32_t>(c->userData.size());
    // The test on nInPacket lets a chunk too large for mtu_ travel alone, instead of closing a
    // packet that was never begun.
    if (bytesInPacket + dataChunkHeaderSize + len > mtu_ && nInPacket != 0) closePacket();
    if (nInPacket == 0) {
      cur = takeBuffer();
      beginPacket(cur, sourcePort_, destinationPort_, peerVerificationTag_);
    }
    // appendChunk yields an error when it fails. That spoils the whole packet: later chunks are
    // still counted into it but not written, and closePacket logs and discards it.
    if (good && appendChunk(cur, *c)) good = false;
    ++nInPacket;
    bytesInPacket += dataChunkHeaderSize + len + static_cast<uint32_t>(getPadding(len));
  }
  if (nInPacket != 0) closePacket();
}

void Association::gatherOutboundDataAndReconfigPackets(std::vector<Bytes>& out, TimePoint now) {
  // The lists keep their capacity from one gathering to the next, and are
  // emptied after each (so they hold no chunk in between).
  auto& chunks = gatherChunks_;
  auto& sis = gatherResets_;
  popPendingDataChunksToSend(now, chunks, sis);
  if (!chunks.empty()) {
    QV_TRACE("[%s] T3-rtx timer start (pt1)", name_.c_str());
    t3RTX_->start(rtoMgr_->getRTO(), now);
    bundleDataChunksIntoPackets(chunks, out, "[%s] failed to serialize a DATA packet");
  }
  // Called even when no data was chosen and no marker was found, so reconfig work is not tied to
  // having data to send.
  gatherOutboundReconfigPackets(sis, out, now);
  chunks.clear();
  sis.clear();
}

std::vector<payloadDataPtr> Association::getDataPacketsToRetransmit(TimePoint now) {
  // The queue picks the chunks within both windows; the callback runs for the chunks it takes, so
  // a chunk may be marked abandoned as it is retransmitted.
  return rtx_.takeMarkedForRetransmit(cc_->cwnd(), rwnd_.load(), [this, now](chunkPayloadData& c) {
    checkPartialReliabilityStatus(c, now);
    QV_TRACE("[%s] retransmitting tsn=%u ssn=%u sent=%u", name_.c_str(), c.tsn, c.streamSequenceNumber, c.nSent);
  });
}

void Association::gatherDataPacketsToRetransmit(std::vector<Bytes>& out, TimePoint now) {
  auto chunks = getDataPacketsToRetransmit(now);
  if (chunks.empty()) return;
  bundleDataChunksIntoPackets(chunks, out, "[%s] failed to serialize a DATA packet to be retransmitted");
}

void Association::gatherOutboundFastRetransmissionPackets(std::vector<Bytes>& out, TimePoint now) {
  // Only mtu_ is passed as a limit, not cwnd or the peer's window, and everything taken goes into
  // the single packet built below.
  auto toFastRetrans = rtx_.takeFastRetransmit(mtu_, [this, now](chunkPayloadData& c) {
    stats_.nFastRetrans.fetch_add(1, std::memory_order_relaxed);
    checkPartialReliabilityStatus(c, now);
    QV_TRACE("[%s] fast-retransmit: tsn=%u sent=%u htna=%u", name_.c_str(), c.tsn, c.nSent,
             cc_->fastRecoveryExitPoint().value());
  });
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

// Sends nothing itself: it reduces the congestion state and marks the outstanding chunks, and
// getDataPacketsToRetransmit later takes them within the cwnd set here. nRtos serves only the log.
void Association::onT3RtxTimeout(unsigned nRtos) {
  stats_.nT3Timeouts.fetch_add(1, std::memory_order_relaxed);
  cc_->onRetransmissionTimeout();
  QV_TRACE("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (RTO)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
           rtx_.outstandingBytes());
  if (useForwardTSN_) rtx_.advanceForwardTsnPoint();
  log_->debugf("[%s] T3-rtx timed out: nRtos=%u cwnd=%u ssthresh=%u", name_.c_str(), nRtos, cc_->cwnd(),
               cc_->ssthresh());
  rtx_.markAllForRetransmit();
}

}  // namespace qv::sctp
