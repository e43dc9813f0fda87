// The body shared by ABORT and ERROR (RFC 9260 sections 3.3.7 and 3.3.10):
// a list of error causes back to back, no padding between them.
#pragma once

#include <string>
#include <vector>

#include "sctp/packet/cause/error_cause.hpp"
#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

struct chunkErrorCauses {
  std::vector<errorCausePtr> errorCauses;

  // Parses the causes of the chunk value; a cause that does not build fails
  // with buildFailed wrapping the cause's error.
  Error unmarshalCauses(const SharedBytes& value, const qv::ErrorKind& buildFailed);
  // Appends the whole chunk: a header of type t, then the causes.
  Error marshalCauses(Bytes& out, chunkType t) const;
  // The type name, then "\n - %s" per cause.
  std::string causesString(chunkType t) const;
  // Each cause printed "(%s)", one after another (the log lines' form).
  std::string causesInParens() const;
};

}  // namespace qv::sctp
