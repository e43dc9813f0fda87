// Stream reset (RFC 6525 outgoing SSN reset requests and responses) and
// partial reliability (RFC 3758 FORWARD TSN).
#include "core/strfmt.hpp"
#include "sctp/socket/association.hpp"
#include "sctp/packet/chunk/error.hpp"
#include "sctp/packet/chunk/forward_tsn.hpp"
#include "sctp/packet/chunk/reconfig.hpp"
#include "sctp/packet/cause/unrecognized_chunk_type.hpp"
#include "sctp/packet/param/outgoing_reset_request.hpp"
#include "sctp/packet/param/reconfig_response.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

// The level is tested first, so arguments such as c.String() in handleForwardTSN are not evaluated
// while tracing is off. The do/while (0) makes the macro a single statement.
#define QV_TRACE(...) \
  do {                \
    if (log_->enabled(LogLevel::Trace)) log_->tracef(__VA_ARGS__); \
  } while (0)

// Only queues a marker chunk. The RECONFIG chunk is built later, by gatherOutboundReconfigPackets,
// from the stream identifiers passed to it. Outside the established state nothing is queued and
// the error carries the state's name.
Error Association::sendResetRequest(uint16_t streamIdentifier) {
  {
    std::lock_guard lk(lock_);
    auto st = state();
    if (st != established) return Error::withDetail(ErrResetPacketInStateNotExist, strprintf("state=%s", String(st).c_str()));
    // A reset marker: no user data, both fragment flags.
    auto c = std::make_shared<chunkPayloadData>();
    c->streamIdentifier = streamIdentifier;
    c->beginningFragment = true;
    c->endingFragment = true;
    pendingQueue_.push(std::move(c));
  }
  // The block above has released lock_, so a write loop woken here can take it.
  awakeWriteLoop();
  return {};
}

// Appends serialized packets to `out`: first the outstanding requests if a resend is due, then one
// new request covering all streams in `sis`. A packet that fails to serialize is logged and left
// out, and the rest still go.
void Association::gatherOutboundReconfigPackets(const std::vector<uint16_t>& sis, std::vector<Bytes>& out,
                                                TimePoint now) {
  // Resending comes before makeRequest, so a request created in this pass is not also sent as a
  // retransmission.
  if (reset_.takeResendDue()) {
    log_->debugf("[%s] retransmit %zu RECONFIG chunk(s)", name_.c_str(), reset_.outstanding().size());
    for (auto& [rsn, c] : reset_.outstanding()) {
      packet p = newPacket();
      p.chunks.push_back(c);
      bool ok;
      auto b = marshalPacket(p, &ok);
      if (!ok) {
        log_->warnf("[%s] failed to serialize a RECONFIG packet to be retransmitted", name_.c_str());
        continue;
      }
      out.push_back(std::move(b));
    }
  }
  if (!sis.empty()) {
    // The last TSN assigned so far, one before the next. With myNextTSN_ at 1000 it is 999, and at
    // 0 it wraps to 4294967295.
    uint32_t tsn = myNextTSN_ - 1;
    auto c = reset_.makeRequest(sis, Tsn(tsn));
    // The cast is unchecked and relies on makeRequest putting an outgoing reset request in paramA.
    uint32_t rsn = static_cast<const paramOutgoingResetRequest&>(*c->paramA).reconfigRequestSequenceNumber;
    std::string list;
    for (size_t i = 0; i < sis.size(); ++i) list.append(i ? " " : "").append(std::to_string(sis[i]));
    log_->debugf("[%s] sending RECONFIG: rsn=%u tsn=%u streams=[%s]", name_.c_str(), rsn, tsn, list.c_str());
    packet p = newPacket();
    p.chunks.push_back(c);
    bool ok;
    auto b = marshalPacket(p, &ok);
    if (!ok)
      log_->warnf("[%s] failed to serialize a RECONFIG packet to be transmitted", name_.c_str());
    else
      out.push_back(std::move(b));
  }
  // Starting a timer that already runs changes nothing, so a new request does not push back the
  // expiry or clear the back-off of an earlier one.
  if (!reset_.outstanding().empty()) tReconfig_->start(rtoMgr_->getRTO(), now);
}

// Handles paramA, then the optional paramB, and returns their replies in that order. An error from
// either is returned in place of the packets, including any already collected from paramA.
Result<std::vector<packet>> Association::handleReconfig(const chunkReconfig& c, TimePoint now) {
  QV_TRACE("[%s] handleReconfig", name_.c_str());
  std::vector<packet> pp;
  auto r = handleReconfigParam(c.paramA, now);
  if (!r) return r;
  for (auto& p : *r) pp.push_back(std::move(p));
  if (c.paramB) {
    r = handleReconfigParam(c.paramB, now);
    if (!r) return r;
    for (auto& p : *r) pp.push_back(std::move(p));
  }
  return pp;
}

// Chooses by the parameter's dynamic type: a request yields a reply packet, while a response only
// adjusts the reconfig timer and yields none. A null pointer fails both casts and ends in the
// error at the bottom.
Result<std::vector<packet>> Association::handleReconfigParam(const paramPtr& raw, TimePoint now) {
  std::vector<packet> out;
  if (auto req = std::dynamic_pointer_cast<paramOutgoingResetRequest>(raw)) {
    QV_TRACE("[%s] handleReconfigParam (OutgoingResetRequest)", name_.c_str());
    // Admission comes first, so a refused request leaves before any stream is touched.
    if (auto err = reset_.admitRequest(req, rx_.cumulativeTsn())) return fail(err);
    if (auto resp = resetStreamsIfAny(*req)) out.push_back(std::move(*resp));
    return out;
  }
  if (auto resp = std::dynamic_pointer_cast<paramReconfigResponse>(raw)) {
    QV_TRACE("[%s] handleReconfigParam (ReconfigResponse)", name_.c_str());
    switch (reset_.handleResponse(*resp)) {
      case StreamResetHandler::TimerAction::restart:
        // The stop is needed because start() refuses a running timer. The new run begins with the
        // current RTO and a back-off count of zero.
        tReconfig_->stop();
        tReconfig_->start(rtoMgr_->getRTO(), now);
        break;
      case StreamResetHandler::TimerAction::stop:
        tReconfig_->stop();
        break;
      case StreamResetHandler::TimerAction::none:
        break;
    }
    return out;
  }
  std::string what = raw ? String(raw->typ) : std::string("none");
  return fail(Error::withDetail(ErrParamterType, what));
}

// A reply packet is returned whether or not the reset was performed. Streams are notified and
// erased only when it was.
std::optional<packet> Association::resetStreamsIfAny(const paramOutgoingResetRequest& req) {
  const uint32_t peerLastTSN = rx_.cumulativeTsn().value();
  // The log line comes before the streams are reset, the answer after.
  const uint32_t senderLastTSN = req.senderLastTSN;
  // Copied before answer() runs, so the log and the loop below do not read the request again.
  const std::vector<uint16_t> ids = req.streamIdentifiers;
  auto answer = reset_.answer(req, rx_.cumulativeTsn());
  if (answer.performed) {
    log_->debugf("[%s] resetStream(): senderLastTSN=%u <= peerLastTSN=%u", name_.c_str(), senderLastTSN,
                 peerLastTSN);
    for (uint16_t id : ids) {
      auto it = streams_.find(id);
      // Identifiers without a stream are skipped. This also covers duplicates: for 3 3, the second
      // lookup finds nothing because the first pass erased the stream.
      if (it == streams_.end()) continue;
      // The stream takes only its own lock, which ranks after ours.
      it->second->onInboundStreamReset();
      log_->debugf("[%s] deleting stream %u", name_.c_str(), id);
      streams_.erase(id);
    }
  } else {
    log_->debugf("[%s] resetStream(): senderLastTSN=%u > peerLastTSN=%u", name_.c_str(), senderLastTSN,
                 peerLastTSN);
  }
  packet p = newPacket();
  p.chunks.push_back(answer.response);
  return p;
}

// ---- FORWARD TSN -------------------------------------------------------------------

std::shared_ptr<chunkForwardTSN> Association::createForwardTSN(const RetransmissionQueue::ForwardTsn& f) {
  auto fwd = std::make_shared<chunkForwardTSN>();
  fwd->newCumulativeTSN = f.newCumulativeTsn.value();
  std::string s;
  for (auto& [si, ssn] : f.streams) {
    s += strprintf("(si=%u ssn=%u)", si.value(), ssn.value());
    fwd->streams.push_back(chunkForwardTSNStream{si.value(), ssn.value()});
  }
  QV_TRACE("[%s] building fwdtsn: newCumulativeTSN=%u cumTSN=%u - %s", name_.c_str(), fwd->newCumulativeTSN,
           rtx_.cumulativeAckPoint().value(), s.c_str());
  return fwd;
}

// Adds at most one packet per call, and none when the retransmission queue has no FORWARD TSN to
// send.
void Association::gatherOutboundForwardTSNPackets(std::vector<Bytes>& out) {
  auto f = rtx_.takeForwardTsn();
  if (!f) return;
  packet p = newPacket();
  p.chunks.push_back(createForwardTSN(*f));
  bool ok;
  auto b = marshalPacket(p, &ok);
  if (!ok) {
    log_->warnf("[%s] failed to serialize a Forward TSN packet", name_.c_str());
    return;
  }
  out.push_back(std::move(b));
}

// There are three outcomes. With the feature off, the peer gets an ERROR chunk; when forwardTo
// declines the TSN, only an acknowledgement is asked for; otherwise the streams drop what was
// abandoned and the usual acknowledgement path decides the reply.
std::vector<packet> Association::handleForwardTSN(const chunkForwardTSN& c) {
  QV_TRACE("[%s] FwdTSN: %s", name_.c_str(), c.String().c_str());
  std::vector<packet> out;
  if (!useForwardTSN_) {
    log_->warnf("[%s] received FwdTSN but not enabled", name_.c_str());
    auto cause = std::make_shared<errorCauseUnrecognizedChunkType>();
    // If the chunk cannot be serialized, the cause is still sent, without the chunk's bytes.
    if (auto b = c.marshal()) cause->unrecognizedChunk = SharedBytes(std::move(*b));
    auto e = std::make_shared<chunkError>();
    e->errorCauses.push_back(cause);
    packet p = newPacket();
    p.chunks.push_back(e);
    out.push_back(std::move(p));
    return out;
  }
  QV_TRACE("[%s] should send ack? newCumTSN=%u peerLastTSN=%u", name_.c_str(), c.newCumulativeTSN,
           rx_.cumulativeTsn().value());
  if (!rx_.forwardTo(Tsn(c.newCumulativeTSN))) {
    QV_TRACE("[%s] sending ack on Forward TSN", name_.c_str());
    rx_.requestImmediate();
    // The acknowledgement has just been requested at once, so the delayed one is no longer needed.
    ackTimer_->stop();
    wantWrite();
    return out;
  }
  // Ordered data is skipped by stream and sequence number, as listed in the chunk. Entries for
  // unknown streams are ignored.
  for (const auto& fs : c.streams) {
    auto it = streams_.find(fs.identifier);
    if (it != streams_.end()) it->second->handleForwardTSNForOrdered(fs.sequence);
  }
  // Unordered data has no useful sequence number, so every stream is given the TSN instead. Each
  // stream ignores whichever of the two calls does not match its own mode.
  for (auto& [id, s] : streams_) s->handleForwardTSNForUnordered(c.newCumulativeTSN);
  return handlePeerLastTSNAndAcknowledgement(false);
}

}  // namespace qv::sctp
