// The stream reset handler on its own: our requests and their answers, the
// peer's requests held until their data has arrived.
#include <gtest/gtest.h>

#include "sctp/socket/engine_errors.hpp"
#include "sctp/socket/stream_reset_handler.hpp"

namespace qv::sctp {
namespace {

// Builds a request as the peer would send it: rsn is the peer's own request number, lastTsn the
// last TSN that must have arrived before the reset may be performed.
std::shared_ptr<paramOutgoingResetRequest> peerRequest(uint32_t rsn, uint32_t lastTsn, std::vector<uint16_t> ids) {
  auto r = std::make_shared<paramOutgoingResetRequest>();
  r->reconfigRequestSequenceNumber = rsn;
  r->senderLastTSN = lastTsn;
  r->streamIdentifiers = std::move(ids);
  return r;
}

paramReconfigResponse response(uint32_t rsn, reconfigResult result) {
  paramReconfigResponse r;
  r.reconfigResponseSequenceNumber = rsn;
  r.result = result;
  return r;
}

TEST(StreamResetHandler, OurRequestsAreNumberedKeptAndForgottenOnAnswer) {
  // The constructor argument numbers the first request, so the two below get 500 and 501.
  StreamResetHandler h(500);
  auto a = h.makeRequest({1, 2}, Tsn(99));
  auto b = h.makeRequest({3}, Tsn(120));
  const auto& ra = static_cast<const paramOutgoingResetRequest&>(*a->paramA);
  EXPECT_EQ(ra.reconfigRequestSequenceNumber, 500u);
  EXPECT_EQ(ra.senderLastTSN, 99u);
  EXPECT_EQ(ra.streamIdentifiers, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(static_cast<const paramOutgoingResetRequest&>(*b->paramA).reconfigRequestSequenceNumber, 501u);
  ASSERT_EQ(h.outstanding().size(), 2u);

  using A = StreamResetHandler::TimerAction;
  struct Step {
    paramReconfigResponse resp;
    A want;
    size_t left;
  } steps[] = {
      {response(500, reconfigResultInProgress), A::restart, 2},  // still ours: wait again
      {response(777, reconfigResultInProgress), A::none, 2},     // not ours
      {response(500, reconfigResultSuccessPerformed), A::none, 1},
      {response(501, reconfigResultDenied), A::stop, 0},  // the last one answered
  };
  // The steps share one handler, so their order matters: an in-progress answer keeps its request,
  // success for 500 leaves one, and the denial of 501 leaves none. A denial settles a request just
  // as success does.
  for (const auto& s : steps) {
    EXPECT_EQ(h.handleResponse(s.resp), s.want) << s.resp.reconfigResponseSequenceNumber;
    EXPECT_EQ(h.outstanding().size(), s.left);
  }
  // Answers alone make no resend due. A timeout does, and taking it clears it, so one timeout
  // gives one resend.
  EXPECT_FALSE(h.takeResendDue());
  h.onTimeout();
  EXPECT_TRUE(h.takeResendDue());
  EXPECT_FALSE(h.takeResendDue());
}

TEST(StreamResetHandler, PeerRequestWaitsForItsData) {
  StreamResetHandler h(1);
  auto req = peerRequest(7, 50, {4});
  // A false result means no error: the request is accepted although its data, up to TSN 50, has
  // only arrived up to 40.
  ASSERT_FALSE(h.admitRequest(req, Tsn(40)));
  auto early = h.answer(*req, Tsn(40));
  EXPECT_FALSE(early.performed);
  EXPECT_EQ(static_cast<const paramReconfigResponse&>(*early.response->paramA).result, reconfigResultInProgress);
  // The boundary is inclusive: 49 is one short of the request's last TSN, 50 covers it.
  EXPECT_TRUE(h.requestsCoveredBy(Tsn(49)).empty());
  ASSERT_EQ(h.requestsCoveredBy(Tsn(50)).size(), 1u);
  // The same request is answered a second time, now with its data complete, so the reset is
  // performed and the handler must no longer hold it.
  auto done = h.answer(*req, Tsn(50));
  EXPECT_TRUE(done.performed);
  const auto& resp = static_cast<const paramReconfigResponse&>(*done.response->paramA);
  EXPECT_EQ(resp.reconfigResponseSequenceNumber, 7u);
  EXPECT_EQ(resp.result, reconfigResultSuccessPerformed);
  EXPECT_FALSE(h.holdsRequests());
}

TEST(StreamResetHandler, TooManyWaitingRequestsIsAnError) {
  StreamResetHandler h(1);
  // Fills the handler to its limit with requests that must wait, since TSN 100 is beyond the 10
  // received. The numbers differ so that each counts as a new request, and the next waiting one is
  // the first to be refused.
  for (uint32_t i = 0; i < maxReconfigRequests; ++i) ASSERT_FALSE(h.admitRequest(peerRequest(i, 100, {1}), Tsn(10)));
  auto err = h.admitRequest(peerRequest(5000, 100, {1}), Tsn(10));
  EXPECT_TRUE(err.is(ErrTooManyReconfigRequests));
  // A request whose data has already arrived is always taken.
  EXPECT_FALSE(h.admitRequest(peerRequest(5001, 5, {1}), Tsn(10)));
}

}  // namespace
}  // namespace qv::sctp
