#include "sctp/tx/retransmission_queue.hpp"

#include <algorithm>
#include <map>

#include "core/strfmt.hpp"
#include "sctp/socket/engine_errors.hpp"

namespace qv::sctp {

namespace {

constexpr uint32_t kCommonHeaderSize = 12;
constexpr uint32_t kDataChunkHeaderSize = 16;

void addBytes(std::vector<std::pair<StreamId, uint64_t>>& perStream, StreamId si, uint64_t n) {
  for (auto& [id, total] : perStream)
    if (id == si) {
      total += n;
      return;
    }
  perStream.emplace_back(si, n);
}

}  // namespace

Error RetransmissionQueue::handleSack(const chunkSelectiveAck& sack, Tsn nextTsn, SackOutcome& out) {
  const Tsn cumAck(sack.cumulativeTSNAck);
  out.stale = false;
  out.previousAckPoint = ackPoint_;
  out.ackPointAdvanced = false;
  out.firstOutstandingAcked = false;
  out.htna = cumAck;
  out.bytesPerStream.clear();
  out.totalBytes = 0;
  out.cumulativeSample.reset();
  out.gapSamples.clear();

  if (ackPoint_ > cumAck) {
    out.stale = true;
    return {};
  }
  // Everything is checked before anything changes: a cumulative ack of a
  // TSN never sent would pop the whole queue and leave the ack point
  // behind it for good.
  if (cumAck >= nextTsn) return Error::withDetail(ErrInflightQueueTSNPop, strprintf("%u", cumAck.value()));
  // The queue holds every TSN from the ack point up to nextTsn - 1, so
  // after the cumulative ack it holds exactly the offsets 1 .. held - 1.
  const uint32_t held = nextTsn.distanceFrom(cumAck);
  for (const auto& b : sack.gapAckBlocks) {
    if (b.start > b.end) continue;  // names nothing
    uint32_t firstMissing;
    if (b.start == 0)
      firstMissing = 0;
    else if (b.end >= held)
      firstMissing = std::max<uint32_t>(b.start, held);
    else
      continue;
    return Error::withDetail(ErrTSNRequestNotExist, strprintf("%u", (cumAck + firstMissing).value()));
  }

  for (Tsn t = ackPoint_.next(); t <= cumAck; ++t) {
    payloadDataPtr c = inflight_.pop(t.value());
    if (!c) return Error::withDetail(ErrInflightQueueTSNPop, strprintf("%u", t.value()));
    if (c->acked) continue;
    if (t == ackPoint_.next()) out.firstOutstandingAcked = true;
    const uint64_t n = c->userData.size();
    addBytes(out.bytesPerStream, StreamId(c->streamIdentifier), n);
    out.totalBytes += n;
    if (c->nSent == 1 && t >= minTsnToMeasureRtt_) {
      minTsnToMeasureRtt_ = nextTsn;
      out.cumulativeSample = SackOutcome::Sample{t, c->since};
    }
  }

  for (const auto& b : sack.gapAckBlocks) {
    for (uint32_t off = b.start; off <= b.end; ++off) {
      const Tsn t = cumAck + off;
      auto* c = inflight_.get(t.value());
      if (c->acked) continue;
      const StreamId si(c->streamIdentifier);
      const size_t n = inflight_.markAsAcked(t.value());
      addBytes(out.bytesPerStream, si, n);
      out.totalBytes += n;
      if (c->nSent == 1 && t >= sampleFence_) {
        minTsnToMeasureRtt_ = nextTsn;
        out.gapSamples.push_back(c->since);
      }
      if (out.htna < t) out.htna = t;
    }
  }

  if (ackPoint_ < cumAck) {
    ackPoint_ = cumAck;
    out.ackPointAdvanced = true;
  }
  return {};
}

bool RetransmissionQueue::countMisses(Tsn cumulativeTsnAck, Tsn htna, bool inFastRecovery, bool ackPointAdvanced) {
  if (inFastRecovery && !ackPointAdvanced) return false;
  const Tsn end = !inFastRecovery ? htna : cumulativeTsnAck + static_cast<uint32_t>(inflight_.size()) + 1;
  bool reached = false;
  for (Tsn t = cumulativeTsnAck.next(); t < end; ++t) {
    auto* c = inflight_.get(t.value());
    if (!c) break;  // not after a SACK handleSack accepted: the TSNs are held without holes
    if (c->acked || c->abandoned() || c->missIndicator >= kFastRetransmitThreshold) continue;
    if (++c->missIndicator == kFastRetransmitThreshold) reached = true;
  }
  return reached;
}

void RetransmissionQueue::markAllForRetransmit() {
  inflight_.markAllToRetrasmit();
  retransmitMarked_ = true;
  fenceRttSamples();
}

void RetransmissionQueue::fenceRttSamples() {
  // The queue holds every TSN from the ack point on without holes, so the
  // TSN after its last one is the next to be assigned.
  const Tsn next = ackPoint_ + static_cast<uint32_t>(inflight_.size() + 1);
  minTsnToMeasureRtt_ = next;
  sampleFence_ = next;
}

std::vector<payloadDataPtr> RetransmissionQueue::takeMarkedForRetransmit(uint32_t cwnd, uint32_t rwnd,
                                                                         const ResendHook& hook) {
  std::vector<payloadDataPtr> chunks;
  // Nothing was marked since the last walk that took every marked chunk:
  // spare the walk over the whole queue on every round.
  if (!retransmitMarked_) return chunks;
  const uint32_t awnd = std::min(cwnd, rwnd);
  uint64_t bytesToSend = 0;
  bool leftMarked = false;
  for (uint32_t i = 0;; ++i) {
    const Tsn t = ackPoint_ + (i + 1);
    auto* c = inflight_.get(t.value());
    if (!c) break;
    if (!c->retransmit) continue;
    const size_t len = c->userData.size();
    const bool probe = i == 0 && rwnd < len;
    if (!probe && bytesToSend + len > awnd) {
      leftMarked = true;
      break;
    }
    c->retransmit = false;
    bytesToSend += len;
    ++c->nSent;
    hook(*c);
    chunks.push_back(inflight_.getPtr(t.value()));
    if (probe) {
      leftMarked = true;  // the walk stops here; later chunks may be marked
      break;
    }
  }
  if (!leftMarked) retransmitMarked_ = false;
  if (!chunks.empty()) fenceRttSamples();
  return chunks;
}

std::vector<payloadDataPtr> RetransmissionQueue::takeFastRetransmit(uint32_t mtu, const ResendHook& hook) {
  std::vector<payloadDataPtr> chunks;
  if (!std::exchange(fastRetransmitDue_, false)) return chunks;
  // Only the chunk headers count here, not their padding.
  uint32_t packetSize = kCommonHeaderSize;
  for (uint32_t i = 0;; ++i) {
    const Tsn t = ackPoint_ + (i + 1);
    auto* c = inflight_.get(t.value());
    if (!c) break;
    if (c->acked || c->abandoned() || c->nSent > 1 || c->missIndicator < kFastRetransmitThreshold) continue;
    const uint32_t chunkSize = kDataChunkHeaderSize + static_cast<uint32_t>(c->userData.size());
    if (packetSize + chunkSize > mtu) break;
    packetSize += chunkSize;
    ++c->nSent;
    hook(*c);
    chunks.push_back(inflight_.getPtr(t.value()));
  }
  if (!chunks.empty()) fenceRttSamples();
  return chunks;
}

void RetransmissionQueue::advanceForwardTsnPoint() {
  if (forwardPoint_ < ackPoint_) forwardPoint_ = ackPoint_;
  for (Tsn t = forwardPoint_.next();; ++t) {
    auto* c = inflight_.get(t.value());
    if (!c || !c->abandoned()) break;
    forwardPoint_ = t;
  }
  if (forwardPoint_ > ackPoint_) forwardTsnDue_ = true;
}

std::optional<RetransmissionQueue::ForwardTsn> RetransmissionQueue::takeForwardTsn() {
  if (!std::exchange(forwardTsnDue_, false)) return std::nullopt;
  if (!(forwardPoint_ > ackPoint_)) return std::nullopt;
  // Ordered by stream identifier, as it goes on the wire.
  std::map<uint16_t, Ssn> highest;
  for (Tsn t = ackPoint_.next(); t <= forwardPoint_; ++t) {
    auto* c = inflight_.get(t.value());
    if (!c) break;
    const Ssn ssn(c->streamSequenceNumber);
    auto [it, inserted] = highest.try_emplace(c->streamIdentifier, ssn);
    if (!inserted && it->second < ssn) it->second = ssn;
  }
  ForwardTsn f{forwardPoint_, {}};
  f.streams.reserve(highest.size());
  for (auto& [si, ssn] : highest) f.streams.emplace_back(StreamId(si), ssn);
  return f;
}

}  // namespace qv::sctp
