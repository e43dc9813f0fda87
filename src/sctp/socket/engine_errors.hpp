// Base errors of the SCTP engine (association, data transfer, streams,
// reconfiguration). Fixed identities with fixed texts; composites add detail
// after the text and stay recognisable as their base.
#pragma once

#include "core/error.hpp"

namespace qv::sctp {

// Association set-up and dispatch.
extern const qv::ErrorKind ErrAssociationClosedBeforeConn;  // "association closed before connecting"
extern const qv::ErrorKind ErrHandshakeInitAck;             // "handshake failed (INIT ACK)"
extern const qv::ErrorKind ErrHandshakeCookieEcho;          // "handshake failed (COOKIE ECHO)"
extern const qv::ErrorKind ErrInitNotStoredToSend;          // "the init not stored to send"
extern const qv::ErrorKind ErrCookieEchoNotStoredToSend;    // "cookieEcho not stored to send"
extern const qv::ErrorKind ErrInitAckNoCookie;              // "no cookie in InitAck"
extern const qv::ErrorKind ErrHandleInitState;              // "todo: handle Init when in state"
extern const qv::ErrorKind ErrChunk;                        // "abort chunk, with following errors"
extern const qv::ErrorKind ErrChunkTypeUnhandled;           // "unhandled chunk type"
extern const qv::ErrorKind ErrSCTPPacketSourcePortZero;     // "sctp packet must not have a source port of 0"
extern const qv::ErrorKind ErrSCTPPacketDestinationPortZero;  // "sctp packet must not have a destination port of 0"
extern const qv::ErrorKind ErrInitChunkBundled;             // "init chunk must not be bundled with any other chunk"
extern const qv::ErrorKind ErrInitChunkVerifyTagNotZero;    // "init chunk expects a verification tag of 0 ..."
extern const qv::ErrorKind ErrSilentlyDiscard;              // "silently discard"

// Data transfer.
extern const qv::ErrorKind ErrPayloadDataStateNotExist;        // "sending payload data in non-established state"
extern const qv::ErrorKind ErrInflightQueueTSNPop;             // "unable to be popped from inflight queue TSN"
extern const qv::ErrorKind ErrTSNRequestNotExist;              // "requested non-existent TSN"
extern const qv::ErrorKind ErrUnexpectedChuckPoppedUnordered;  // "unexpected chunk popped (unordered)"
extern const qv::ErrorKind ErrUnexpectedChuckPoppedOrdered;    // "unexpected chunk popped (ordered)"
extern const qv::ErrorKind ErrUnexpectedQState;                // "unexpected q state (should've been selected)"

// Streams.
extern const qv::ErrorKind ErrOutboundPacketTooLarge;  // "outbound packet larger than maximum message size"
extern const qv::ErrorKind ErrStreamClosed;            // "stream closed"
extern const qv::ErrorKind ErrReadDeadlineExceeded;    // "read deadline exceeded"

// Reconfiguration.
extern const qv::ErrorKind ErrResetPacketInStateNotExist;  // "sending reset packet in non-established state"
extern const qv::ErrorKind ErrTooManyReconfigRequests;     // "too many outstanding reconfig requests"
extern const qv::ErrorKind ErrParamterType;                // "unexpected parameter type"

// The error a read returns once its deadline has passed: "read deadline
// exceeded: i/o timeout", recognisable as ErrReadDeadlineExceeded and as
// qv::ErrTimeout.
qv::Error readDeadlineExceededError();

}  // namespace qv::sctp
