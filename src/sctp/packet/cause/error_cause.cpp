/*
 * Holds what the cause records share: naming a code, parsing the 4-byte header and building the
 * wire form. A record's unmarshal runs the header parse first and then takes its fields from raw;
 * marshal goes the other way, asking the virtual information() for the body.
 */
#include "sctp/packet/cause/error_cause.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string String(errorCauseCode c) {
  switch (c) {
    case invalidStreamIdentifier: return "Invalid Stream Identifier";
    case missingMandatoryParameter: return "Missing Mandatory Parameter";
    case staleCookieError: return "Stale Cookie Error";
    case outOfResource: return "Out Of Resource";
    case unresolvableAddress: return "Unresolvable IP";
    case unrecognizedChunkType: return "Unrecognized Chunk Type";
    case invalidMandatoryParameter: return "Invalid Mandatory Parameter";
    case unrecognizedParameters: return "Unrecognized Parameters";
    case noUserData: return "No User Data";
    case cookieReceivedWhileShuttingDown: return "Cookie Received While Shutting Down";
    case restartOfAnAssociationWithNewAddresses: return "Restart Of An Association With New Addresses";
    case userInitiatedAbort: return "User Initiated Abort";
    case protocolViolation: return "Protocol Violation";
  }
  return strprintf("Unknown CauseCode: %d", static_cast<int>(c));
}

Error errorCauseHeader::unmarshal(const SharedBytes& bytes) {
  const size_t n = bytes.size();
  if (n < errorCauseHeaderLength)
    return Error::withDetail(ErrErrorCauseTooShort, strprintf("%zu bytes, %zu is the minimum", n, errorCauseHeaderLength));
  const uint8_t* p = bytes.data();
  const size_t length = getU16(p + 2);
  // A shorter length would make the subtraction for raw wrap around, and a caller stepping by len
  // could stand still.
  if (length < errorCauseHeaderLength)
    return Error::withDetail(ErrErrorCauseLengthShorter,
                             strprintf("cause length %zu, header %zu", length, errorCauseHeaderLength));
  if (length > n)
    return Error::withDetail(ErrErrorCauseLengthLonger, strprintf("cause length %zu, %zu bytes present", length, n));
  code = static_cast<sctp::errorCauseCode>(getU16(p));
  len = static_cast<uint16_t>(length);
  // With a Cause Length of 10 in 24 bytes, raw gets the 6 bytes from offset 4; the other 14 belong
  // to whatever follows.
  raw = bytes.slice(errorCauseHeaderLength, length - errorCauseHeaderLength);
  return {};
}

Result<Bytes> errorCause::marshal() {
  const SharedBytes info = information();
  const size_t total = errorCauseHeaderLength + info.size();
  // The length field has 16 bits and counts the header, so at most 65531 bytes of information fit.
  if (total > 0xFFFF) return fail(Error::withDetail(ErrErrorCauseTooLong, strprintf("%zu bytes", info.size())));
  len = static_cast<uint16_t>(total);
  Bytes out;
  out.reserve(total);
  putU16(out, code);
  putU16(out, len);
  appendBytes(out, info.span());
  return out;
}

}  // namespace qv::sctp
