/*
 * Matches stream reset requests with their answers in both directions, through two maps keyed by
 * request sequence number. A request built here stays in outstanding_ until a final result
 * arrives, and the returned TimerAction tells the caller what to do with its timer. A peer's
 * request enters held_ through admitRequest and leaves when answer finds its data complete;
 * requestsCoveredBy lists those that answer would now perform.
 */
#include "sctp/socket/stream_reset_handler.hpp"

#include "core/strfmt.hpp"
#include "sctp/socket/engine_errors.hpp"

namespace qv::sctp {

std::shared_ptr<chunkReconfig> StreamResetHandler::makeRequest(const std::vector<uint16_t>& streams,
                                                               Tsn senderLastTsn) {
  auto req = std::make_shared<paramOutgoingResetRequest>();
  req->reconfigRequestSequenceNumber = nextRsn_++;
  req->senderLastTSN = senderLastTsn.value();
  req->streamIdentifiers = streams;
  auto c = std::make_shared<chunkReconfig>();
  c->paramA = req;
  outstanding_[req->reconfigRequestSequenceNumber] = c;
  return c;
}

StreamResetHandler::TimerAction StreamResetHandler::handleResponse(const paramReconfigResponse& resp) {
  // Not a final result, so the request stays; a late answer to one already finished leaves the
  // timer alone.
  if (resp.result == reconfigResultInProgress)
    return outstanding_.count(resp.reconfigResponseSequenceNumber) ? TimerAction::restart : TimerAction::none;
  outstanding_.erase(resp.reconfigResponseSequenceNumber);
  return outstanding_.empty() ? TimerAction::stop : TimerAction::none;
}

Error StreamResetHandler::admitRequest(const std::shared_ptr<paramOutgoingResetRequest>& req, Tsn peerCumulative) {
  // A request whose data has all arrived gets in even at the limit, because answer() will not keep
  // it.
  if (peerCumulative < Tsn(req->senderLastTSN) && held_.size() >= maxReconfigRequests)
    return Error::withDetail(ErrTooManyReconfigRequests, strprintf("%zu", held_.size()));
  held_[req->reconfigRequestSequenceNumber] = req;
  return {};
}

StreamResetHandler::Answer StreamResetHandler::answer(const paramOutgoingResetRequest& req, Tsn peerCumulative) {
  Answer a{Tsn(req.senderLastTSN) <= peerCumulative, nullptr};
  auto resp = std::make_shared<paramReconfigResponse>();
  resp->reconfigResponseSequenceNumber = req.reconfigRequestSequenceNumber;
  resp->result = a.performed ? reconfigResultSuccessPerformed : reconfigResultInProgress;
  a.response = std::make_shared<chunkReconfig>();
  a.response->paramA = resp;
  // Last: `req` may be the held copy.
  if (a.performed) held_.erase(req.reconfigRequestSequenceNumber);
  return a;
}

std::vector<std::shared_ptr<paramOutgoingResetRequest>> StreamResetHandler::requestsCoveredBy(
    Tsn peerCumulative) const {
  std::vector<std::shared_ptr<paramOutgoingResetRequest>> ready;
  // Hands out shared copies, so the caller can run answer(), which erases from held_, while
  // walking the result.
  for (const auto& [rsn, req] : held_)
    if (Tsn(req->senderLastTSN) <= peerCumulative) ready.push_back(req);
  return ready;
}

}  // namespace qv::sctp
