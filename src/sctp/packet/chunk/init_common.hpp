// The body shared by INIT and INIT ACK (RFC 9260 sections 3.3.2 and 3.3.3):
// fixed fields, then parameters.
#pragma once

#include <vector>

#include "sctp/packet/param/param.hpp"
#include "sctp/packet/shared_bytes.hpp"

namespace qv::sctp {

inline constexpr size_t initChunkMinLength = 16;
inline constexpr size_t initOptionalVarHeaderLength = 4;

struct chunkInitCommon {
  uint32_t initiateTag = 0;
  uint32_t advertisedReceiverWindowCredit = 0;
  uint16_t numOutboundStreams = 0;
  uint16_t numInboundStreams = 0;
  uint32_t initialTSN = 0;
  // Typed parameters, in wire order.
  std::vector<paramPtr> params;
  // The header of each parameter that did not become a typed record; never
  // written.
  std::vector<paramHeader> unrecognizedParams;

  // Parses the fixed fields and the parameters from the chunk value (at
  // least 16 bytes, checked by the caller). Parameters that fail buildParam
  // become unrecognizedParams; a parameter header that does not parse fails.
  Error unmarshalCommon(const SharedBytes& value);
  // Appends the fixed fields and the parameters, padded between each other
  // but not after the last one.
  Error marshalCommon(Bytes& out) const;
  std::string commonString() const;
};

}  // namespace qv::sctp
