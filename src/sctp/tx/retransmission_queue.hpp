// The DATA this side has sent and the peer has not yet cumulatively
// acknowledged: the in-flight chunks, the cumulative ack point, what a
// SACK acknowledges, the marks for retransmission (T3-rtx expiry, fast
// retransmit after three miss indications), and on the partial-reliability
// side the chunks given up on and the FORWARD TSN point they let us
// advertise.
//
// Part of the I/O-free core: no lock, no clock, no timers, and it calls no
// other part. What it returns goes on through the association: the bytes a
// SACK released to the congestion controller and to the streams, the RTT
// samples to the RTO manager, "the first outstanding chunk was
// acknowledged" to the T3-rtx timer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "sctp/common/types.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/rx/payload_queue.hpp"

namespace qv::sctp {

// Miss indications after which a chunk is fast-retransmitted.
inline constexpr uint32_t kFastRetransmitThreshold = 3;

class RetransmissionQueue {
 public:
  // What one SACK did. The association keeps one and passes it to every
  // call, so its lists keep their capacity.
  struct SackOutcome {
    // The SACK's cumulative TSN ack was below the ack point: nothing changed.
    bool stale = false;
    // The ack point before the SACK; the chunks from here + 1 up to the
    // SACK's cumulative TSN ack left the queue.
    Tsn previousAckPoint{0};
    bool ackPointAdvanced = false;
    // The chunk right after the old ack point was newly acknowledged (the
    // running T3-rtx was timing it).
    bool firstOutstandingAcked = false;
    // The highest TSN newly acknowledged (the SACK's cumulative TSN ack
    // when its gap blocks acknowledged nothing new).
    Tsn htna{0};
    // User-data bytes newly acknowledged per stream, and their sum.
    std::vector<std::pair<StreamId, uint64_t>> bytesPerStream;
    uint64_t totalBytes = 0;
    // A round-trip sample taken from the cumulatively acknowledged chunks
    // (at most one: a sample moves the measuring point past all of them).
    struct Sample {
      Tsn tsn;
      TimePoint sentAt;
    };
    std::optional<Sample> cumulativeSample;
    // Samples from gap-acknowledged chunks sent once, in the SACK's order.
    std::vector<TimePoint> gapSamples;
  };

  // What the FORWARD TSN to send now advertises.
  struct ForwardTsn {
    Tsn newCumulativeTsn;
    // The highest stream sequence number skipped per stream, by stream.
    std::vector<std::pair<StreamId, Ssn>> streams;
  };

  // Applied to each chunk taken for another transmission, after its count
  // of transmissions rose and before the next chunk is looked at: the
  // association gives up on chunks beyond their stream's limits there.
  using ResendHook = std::function<void(chunkPayloadData&)>;

  RetransmissionQueue() : RetransmissionQueue(Tsn(0)) {}
  // Our first TSN: the ack points start just below it.
  explicit RetransmissionQueue(Tsn initialTsn)
      : ackPoint_(initialTsn - 1),
        forwardPoint_(initialTsn - 1),
        minTsnToMeasureRtt_(initialTsn),
        sampleFence_(initialTsn) {}

  // ---- sending -------------------------------------------------------------
  // A chunk that has its TSN went out for the first time. TSNs come in
  // sequence, so the queue holds the TSNs after the ack point without holes.
  void add(const payloadDataPtr& c) { inflight_.pushNoCheck(c); }
  Tsn cumulativeAckPoint() const { return ackPoint_; }
  // User-data bytes sent and not acknowledged (gap-acknowledged chunks no
  // longer count).
  size_t outstandingBytes() const { return inflight_.getNumBytes(); }
  // Chunks held, gap-acknowledged ones included.
  size_t size() const { return inflight_.size(); }
  bool empty() const { return inflight_.empty(); }

  // ---- acknowledgements ----------------------------------------------------
  // Applies a SACK: chunks up to its cumulative TSN ack leave the queue,
  // chunks in its gap blocks are marked acknowledged and release their
  // data. `nextTsn` is the TSN the next new chunk gets. A SACK that
  // acknowledges a TSN never sent, or names one in a gap block that is not
  // held after its cumulative TSN ack, changes nothing and is an error
  // (ErrInflightQueueTSNPop, ErrTSNRequestNotExist, with the TSN).
  Error handleSack(const chunkSelectiveAck& sack, Tsn nextTsn, SackOutcome& out);
  // Counts the miss indications of a SACK (RFC 9260 7.2.4 with the HTNA
  // rule): out of fast recovery the chunks below `htna` not acknowledged;
  // in fast recovery, only when the ack point advanced, every chunk held.
  // True when some chunk reached the threshold, which starts fast recovery
  // unless it is on already.
  bool countMisses(Tsn cumulativeTsnAck, Tsn htna, bool inFastRecovery, bool ackPointAdvanced);
  // A fast retransmission goes out on the next round.
  void requestFastRetransmit() { fastRetransmitDue_ = true; }

  // ---- retransmitting ------------------------------------------------------
  // T3-rtx expired: every chunk neither acknowledged nor given up on is
  // marked for retransmission. As after every retransmission (the two
  // calls below), no chunk outstanding now gives an RTT sample later.
  void markAllForRetransmit();
  // The marked chunks to send again now, from the ack point up: as many as
  // fit in min(cwnd, rwnd), or the first outstanding one alone as a window
  // probe when rwnd is below its size.
  std::vector<payloadDataPtr> takeMarkedForRetransmit(uint32_t cwnd, uint32_t rwnd, const ResendHook& hook);
  // When a fast retransmission is due: the chunks sent once that reached
  // the miss threshold and are neither acknowledged nor given up on, as
  // many as fit in one packet of `mtu` bytes.
  std::vector<payloadDataPtr> takeFastRetransmit(uint32_t mtu, const ResendHook& hook);

  // ---- partial reliability -------------------------------------------------
  // Moves the FORWARD TSN point (never below the ack point) over the
  // chunks given up on that follow it; when that takes it past the ack
  // point, a FORWARD TSN goes out on the next round.
  void advanceForwardTsnPoint();
  Tsn forwardTsnPoint() const { return forwardPoint_; }
  // The FORWARD TSN due now, if any (the request is consumed).
  std::optional<ForwardTsn> takeForwardTsn();

 private:
  // A retransmission is under way: moves both RTT measuring points to the
  // next TSN to be assigned.
  void fenceRttSamples();

  // Sent and not yet cumulatively acknowledged, by TSN.
  payloadQueue inflight_;
  // Everything up to here is acknowledged and gone from the queue.
  Tsn ackPoint_;
  // Advanced Peer Ack Point (RFC 3758 3.5): up to here the peer may move its
  // cumulative TSN, the chunks between the two points being given up on.
  Tsn forwardPoint_;
  // Chunks sent from here on were sent after the last RTT sample; a
  // cumulative acknowledgement of an older one says nothing new.
  Tsn minTsnToMeasureRtt_;
  // Chunks below here were outstanding when some chunk was marked for or
  // sent in retransmission. Their acknowledgement may have waited for that
  // retransmission (a cumulative ack behind the hole it fills) or for the
  // timeout before it, so they give no RTT sample at all (Karn's rule as
  // RFC 9260 6.3.1 C5 words it: no sample from TSN r once a chunk at or
  // below r was retransmitted after r was first sent).
  Tsn sampleFence_;
  // Some chunk may be marked for retransmission (T3-rtx expired and no walk
  // has yet taken every marked chunk): spares the walk otherwise.
  bool retransmitMarked_ = false;
  bool fastRetransmitDue_ = false;
  bool forwardTsnDue_ = false;
};

}  // namespace qv::sctp
