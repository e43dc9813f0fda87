// Stream reset (RFC 6525, outgoing SSN reset only): the requests this side
// sent and awaits answers to, and the peer's requests held until the data
// sent before them has arrived.
//
// Part of the I/O-free core: it builds the RECONFIG chunks and says what to
// do with the reconfiguration timer; the association owns the timer, the
// streams and the packets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "sctp/packet/chunk/reconfig.hpp"
#include "sctp/common/types.hpp"
#include "sctp/packet/param/outgoing_reset_request.hpp"
#include "sctp/packet/param/reconfig_response.hpp"

namespace qv::sctp {

// Requests of the peer held at once; one more is a protocol error.
inline constexpr size_t maxReconfigRequests = 1000;

class StreamResetHandler {
 public:
  // Request sequence numbers start at our initial TSN (RFC 6525 5.1.1).
  StreamResetHandler() = default;
  explicit StreamResetHandler(uint32_t initialRsn) : nextRsn_(initialRsn) {}

  // ---- our requests --------------------------------------------------------
  // A request to reset `streams`, whose last DATA went out as
  // `senderLastTsn`; kept until the peer answers.
  std::shared_ptr<chunkReconfig> makeRequest(const std::vector<uint16_t>& streams, Tsn senderLastTsn);
  // Unanswered requests by sequence number, in the order they are resent.
  const std::map<uint32_t, std::shared_ptr<chunkReconfig>>& outstanding() const { return outstanding_; }
  // The reconfiguration timer expired: the next round resends them.
  void onTimeout() { resendDue_ = true; }
  bool takeResendDue() { return std::exchange(resendDue_, false); }

  enum class TimerAction { none, restart, stop };
  // The peer's answer to one of our requests.
  TimerAction handleResponse(const paramReconfigResponse& resp);

  // ---- the peer's requests -------------------------------------------------
  // Keeps a request of the peer (a repeated one replaces the earlier);
  // fails when too many wait for data. `peerCumulative` is what we have
  // received of the peer's DATA.
  Error admitRequest(const std::shared_ptr<paramOutgoingResetRequest>& req, Tsn peerCumulative);
  // Once the data up to its last TSN has arrived a request is carried out
  // (and forgotten); until then it is "in progress". The caller resets the
  // streams when `performed`.
  struct Answer {
    bool performed;
    std::shared_ptr<chunkReconfig> response;
  };
  Answer answer(const paramOutgoingResetRequest& req, Tsn peerCumulative);
  // The held requests that the received data now covers.
  std::vector<std::shared_ptr<paramOutgoingResetRequest>> requestsCoveredBy(Tsn peerCumulative) const;
  bool holdsRequests() const { return !held_.empty(); }

 private:
  uint32_t nextRsn_ = 0;
  // Our requests not yet answered "performed" (or denied).
  std::map<uint32_t, std::shared_ptr<chunkReconfig>> outstanding_;
  bool resendDue_ = false;
  // The peer's requests waiting for their data.
  std::map<uint32_t, std::shared_ptr<paramOutgoingResetRequest>> held_;
};

}  // namespace qv::sctp
