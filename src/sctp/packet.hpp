// One SCTP packet (RFC 9260 section 3.1): common header and chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sctp/chunk.hpp"

namespace qv::sctp {

inline constexpr size_t packetHeaderSize = 12;

struct packet {
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t verificationTag = 0;
  // Wire order. The checksum is not kept: marshal computes it and unmarshal
  // verifies it.
  std::vector<chunkPtr> chunks;

  // Parses a datagram. Chunks refer into `raw`, which they keep alive. A
  // zero checksum field is accepted unverified exactly when doChecksum is
  // false and the first chunk is neither INIT nor COOKIE ECHO. On error the
  // packet is left empty.
  Error unmarshal(bool doChecksum, const SharedBytes& raw);
  // Builds the datagram; every chunk is padded to a multiple of 4 and the
  // checksum is stored when doChecksum is true (else the field stays 0).
  Result<Bytes> marshal(bool doChecksum) const;
  std::string String() const;
};

// Creates the record for a chunk type the packet parser accepts, or an empty
// pointer for any other type (HEARTBEAT ACK included).
chunkPtr newChunkForType(chunkType t);

}  // namespace qv::sctp
