// One SCTP packet (RFC 9260 section 3.1): common header and chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sctp/packet/chunk/chunk.hpp"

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
  // The same into `out`, which is cleared first and keeps its capacity (the
  // sender reuses datagram buffers). On error out is left cleared.
  Error marshalInto(Bytes& out, bool doChecksum) const;
  std::string String() const;
};

// Building a datagram piece by piece, without a packet record: the common
// header (checksum field 0), then each chunk appended with appendChunk, then
// finishPacket stores the checksum when asked.
void beginPacket(Bytes& out, uint16_t sourcePort, uint16_t destinationPort, uint32_t verificationTag);
Error appendChunk(Bytes& out, const chunk& c);
void finishPacket(Bytes& out, bool doChecksum);

}  // namespace qv::sctp
