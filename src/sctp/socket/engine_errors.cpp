/*
 * Defines the engine's error kinds, one object each, shared by the code that raises them and the
 * code that tests for them. Callers may add detail or wrap another error around a kind, and tests
 * use is(), so a kind is recognised by identity and not by comparing text.
 */
#include "sctp/socket/engine_errors.hpp"

namespace qv::sctp {

const qv::ErrorKind ErrAssociationClosedBeforeConn("association closed before connecting");
const qv::ErrorKind ErrHandshakeInitAck("handshake failed (INIT ACK)");
const qv::ErrorKind ErrHandshakeCookieEcho("handshake failed (COOKIE ECHO)");
const qv::ErrorKind ErrInitNotStoredToSend("the init not stored to send");
const qv::ErrorKind ErrCookieEchoNotStoredToSend("cookieEcho not stored to send");
const qv::ErrorKind ErrInitAckNoCookie("no cookie in InitAck");
const qv::ErrorKind ErrHandleInitState("todo: handle Init when in state");
const qv::ErrorKind ErrChunk("abort chunk, with following errors");
const qv::ErrorKind ErrChunkTypeUnhandled("unhandled chunk type");
const qv::ErrorKind ErrSCTPPacketSourcePortZero("sctp packet must not have a source port of 0");
const qv::ErrorKind ErrSCTPPacketDestinationPortZero("sctp packet must not have a destination port of 0");
const qv::ErrorKind ErrInitChunkBundled("init chunk must not be bundled with any other chunk");
const qv::ErrorKind ErrInitChunkVerifyTagNotZero(
    "init chunk expects a verification tag of 0 on the packet when out-of-the-blue");
const qv::ErrorKind ErrSilentlyDiscard("silently discard");

const qv::ErrorKind ErrPayloadDataStateNotExist("sending payload data in non-established state");
const qv::ErrorKind ErrInflightQueueTSNPop("unable to be popped from inflight queue TSN");
const qv::ErrorKind ErrTSNRequestNotExist("requested non-existent TSN");
const qv::ErrorKind ErrUnexpectedChuckPoppedUnordered("unexpected chunk popped (unordered)");
const qv::ErrorKind ErrUnexpectedChuckPoppedOrdered("unexpected chunk popped (ordered)");
const qv::ErrorKind ErrUnexpectedQState("unexpected q state (should've been selected)");

// Stream::WriteSCTP adds the size limit as detail, not the size of the message it refused.
const qv::ErrorKind ErrOutboundPacketTooLarge("outbound packet larger than maximum message size");
// Stream::WriteSCTP also returns this for any failure of sendPayloadData, whatever the underlying
// error was.
const qv::ErrorKind ErrStreamClosed("stream closed");
const qv::ErrorKind ErrReadDeadlineExceeded("read deadline exceeded");

const qv::ErrorKind ErrResetPacketInStateNotExist("sending reset packet in non-established state");
const qv::ErrorKind ErrTooManyReconfigRequests("too many outstanding reconfig requests");
// The detail added by handleReconfigParam is the parameter's type, or "none" when there was no
// parameter.
const qv::ErrorKind ErrParamterType("unexpected parameter type");

// Stream tests for ErrReadDeadlineExceeded to tell an expired deadline, which a new deadline
// clears, from errors that last.
qv::Error readDeadlineExceededError() { return qv::Error::wrap(ErrReadDeadlineExceeded, qv::Error(qv::ErrTimeout)); }

}  // namespace qv::sctp
