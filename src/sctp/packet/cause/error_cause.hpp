// Error causes: the records that ABORT and ERROR chunks carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "sctp/packet/codec_errors.hpp"
#include "sctp/packet/shared_bytes.hpp"

namespace qv::sctp {

enum errorCauseCode : uint16_t {
  invalidStreamIdentifier = 1,
  missingMandatoryParameter = 2,
  staleCookieError = 3,
  outOfResource = 4,
  unresolvableAddress = 5,
  unrecognizedChunkType = 6,
  invalidMandatoryParameter = 7,
  unrecognizedParameters = 8,
  noUserData = 9,
  cookieReceivedWhileShuttingDown = 10,
  restartOfAnAssociationWithNewAddresses = 11,
  userInitiatedAbort = 12,
  protocolViolation = 13,
};

// "Invalid Stream Identifier", ... or "Unknown CauseCode: %d".
std::string String(errorCauseCode c);

inline constexpr size_t errorCauseHeaderLength = 4;

struct errorCauseHeader {
  sctp::errorCauseCode code = invalidStreamIdentifier;
  // The Cause Length; set when parsing and when building.
  uint16_t len = 0;
  // The cause-specific information; refers into the datagram when parsed.
  SharedBytes raw;

  // Parses code and Cause Length from the bytes between the cause's first
  // byte and the end of the enclosing value; raw becomes the information.
  Error unmarshal(const SharedBytes& bytes);
};

// The operations of every error cause record.
class errorCause : public errorCauseHeader {
 public:
  virtual ~errorCause() = default;
  virtual std::string String() const { return sctp::String(code); }
  sctp::errorCauseCode errorCauseCode() const { return code; }
  uint16_t length() const { return len; }
  // Code, Cause Length = 4 + information length, information; no padding.
  // Sets len.
  Result<Bytes> marshal();
  virtual Error unmarshal(const SharedBytes& bytes) = 0;
  // The information built from the record's fields.
  virtual SharedBytes information() const = 0;

 protected:
  errorCause() = default;
  explicit errorCause(sctp::errorCauseCode c) { code = c; }
  errorCause(const errorCause&) = default;
  errorCause& operator=(const errorCause&) = default;
};

using errorCausePtr = std::shared_ptr<errorCause>;

}  // namespace qv::sctp
