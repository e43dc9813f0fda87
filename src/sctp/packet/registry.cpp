/*
 * Turns a type code into a concrete record held through a base pointer, with one switch each for
 * chunks, parameters and error causes. The chunk factory only creates the record and leaves
 * parsing to its caller, while the parameter and cause builders also run the record's own
 * unmarshal and return it only if that succeeds. Supporting another type means including its
 * header and adding a case here. No state is kept between calls.
 */
#include "sctp/packet/registry.hpp"

#include "core/strfmt.hpp"
#include "sctp/packet/cause/invalid_mandatory_parameter.hpp"
#include "sctp/packet/cause/protocol_violation.hpp"
#include "sctp/packet/cause/unrecognized_chunk_type.hpp"
#include "sctp/packet/cause/user_initiated_abort.hpp"
#include "sctp/packet/chunk/abort.hpp"
#include "sctp/packet/chunk/cookie_ack.hpp"
#include "sctp/packet/chunk/cookie_echo.hpp"
#include "sctp/packet/chunk/error.hpp"
#include "sctp/packet/chunk/forward_tsn.hpp"
#include "sctp/packet/chunk/heartbeat.hpp"
#include "sctp/packet/chunk/init.hpp"
#include "sctp/packet/chunk/init_ack.hpp"
#include "sctp/packet/chunk/payload_data.hpp"
#include "sctp/packet/chunk/reconfig.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/packet/chunk/shutdown.hpp"
#include "sctp/packet/chunk/shutdown_ack.hpp"
#include "sctp/packet/chunk/shutdown_complete.hpp"
#include "sctp/packet/param/chunk_list.hpp"
#include "sctp/packet/param/ecn_capable.hpp"
#include "sctp/packet/param/forward_tsn_supported.hpp"
#include "sctp/packet/param/heartbeat_info.hpp"
#include "sctp/packet/param/outgoing_reset_request.hpp"
#include "sctp/packet/param/random.hpp"
#include "sctp/packet/param/reconfig_response.hpp"
#include "sctp/packet/param/requested_hmac_algorithm.hpp"
#include "sctp/packet/param/state_cookie.hpp"
#include "sctp/packet/param/supported_extensions.hpp"
#include "sctp/packet/param/zero_checksum.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

// An unsupported type is reported by an empty pointer and not by an error, so callers must test
// the result before using it.
chunkPtr newChunkForType(chunkType t) {
  switch (t) {
    case ctPayloadData: return std::make_shared<chunkPayloadData>();
    case ctInit: return std::make_shared<chunkInit>();
    case ctInitAck: return std::make_shared<chunkInitAck>();
    case ctSack: return std::make_shared<chunkSelectiveAck>();
    case ctHeartbeat: return std::make_shared<chunkHeartbeat>();
    case ctAbort: return std::make_shared<chunkAbort>();
    case ctShutdown: return std::make_shared<chunkShutdown>();
    case ctShutdownAck: return std::make_shared<chunkShutdownAck>();
    case ctError: return std::make_shared<chunkError>();
    case ctCookieEcho: return std::make_shared<chunkCookieEcho>();
    case ctCookieAck: return std::make_shared<chunkCookieAck>();
    case ctShutdownComplete: return std::make_shared<chunkShutdownComplete>();
    case ctReconfig: return std::make_shared<chunkReconfig>();
    case ctForwardTSN: return std::make_shared<chunkForwardTSN>();
    // Named without a record, so it leaves the switch and ends at the null return, as does any
    // value outside the cases.
    case ctHeartbeatAck: break;  // built only
  }
  return nullptr;
}

// The type comes in separately and alone selects the record; bytes still begin at the parameter's
// header, because the record's unmarshal parses that as well.
Result<paramPtr> buildParam(paramType t, const SharedBytes& bytes) {
  paramPtr p;
  switch (t) {
    case heartbeatInfo: p = std::make_shared<paramHeartbeatInfo>(); break;
    case stateCookie: p = std::make_shared<paramStateCookie>(); break;
    case outSSNResetReq: p = std::make_shared<paramOutgoingResetRequest>(); break;
    case reconfigResp: p = std::make_shared<paramReconfigResponse>(); break;
    case ecnCapable: p = std::make_shared<paramECNCapable>(); break;
    case zeroChecksumAcceptable: p = std::make_shared<paramZeroChecksumAcceptable>(); break;
    case random: p = std::make_shared<paramRandom>(); break;
    case chunkList: p = std::make_shared<paramChunkList>(); break;
    case reqHMACAlgo: p = std::make_shared<paramRequestedHMACAlgorithm>(); break;
    case supportedExt: p = std::make_shared<paramSupportedExtensions>(); break;
    case forwardTSNSupp: p = std::make_shared<paramForwardTSNSupported>(); break;
    // Returning here guarantees that p is set when the unmarshal call below is reached.
    default: return fail(Error::withDetail(ErrParamTypeUnhandled, sctp::String(t)));
  }
  // The virtual call runs the chosen record's parser; on failure the partly filled record is
  // dropped with p and only the error reaches the caller.
  if (Error e = p->unmarshal(bytes)) return fail(e);
  return p;
}

Result<errorCausePtr> buildErrorCause(const SharedBytes& bytes) {
  // The code occupies the first two bytes, so a shorter view, an empty one included, must be
  // refused before getU16 reads it.
  if (bytes.size() < 2)
    return fail(Error::withDetail(ErrErrorCauseTooShort,
                                  strprintf("%zu bytes, %zu is the minimum", bytes.size(), errorCauseHeaderLength)));
  const auto c = static_cast<errorCauseCode>(getU16(bytes.data()));
  errorCausePtr cause;
  switch (c) {
    case unrecognizedChunkType: cause = std::make_shared<errorCauseUnrecognizedChunkType>(); break;
    case invalidMandatoryParameter: cause = std::make_shared<errorCauseInvalidMandatoryParameter>(); break;
    case userInitiatedAbort: cause = std::make_shared<errorCauseUserInitiatedAbort>(); break;
    case protocolViolation: cause = std::make_shared<errorCauseProtocolViolation>(); break;
    // Leaves before the unmarshal call, where cause would still be null; code 1, for example, ends
    // here.
    default: return fail(Error::withDetail(ErrBuildErrorCaseHandle, sctp::String(c)));
  }
  // The record receives the whole view, code included, and not just the bytes after it.
  if (Error e = cause->unmarshal(bytes)) return fail(e);
  return cause;
}

}  // namespace qv::sctp
