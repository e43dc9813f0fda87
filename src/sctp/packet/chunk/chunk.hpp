// The chunk header and the interface every SCTP chunk record offers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "sctp/packet/codec_errors.hpp"
#include "sctp/packet/shared_bytes.hpp"

namespace qv::sctp {

// Chunk type codes. Any uint8_t value may be held; only the listed ones have
// records.
enum chunkType : uint8_t {
  ctPayloadData = 0,
  ctInit = 1,
  ctInitAck = 2,
  ctSack = 3,
  ctHeartbeat = 4,
  ctHeartbeatAck = 5,
  ctAbort = 6,
  ctShutdown = 7,
  ctShutdownAck = 8,
  ctError = 9,
  ctCookieEcho = 10,
  ctCookieAck = 11,
  ctShutdownComplete = 14,
  ctReconfig = 130,
  ctForwardTSN = 192,
};

// "DATA", "INIT", ... or "Unknown ChunkType: %d".
std::string String(chunkType t);

inline constexpr size_t chunkHeaderSize = 4;

// Type, flags and value of a chunk. The Length is not kept: it is 4 + the
// value length, and the chunk's padding is not part of it.
struct chunkHeader {
  chunkType typ = ctPayloadData;
  uint8_t flags = 0;
  // The chunk value (after the 4-byte header, before the padding); for a
  // parsed chunk it refers into the datagram.
  SharedBytes raw;

  // Parses the header from the bytes between the chunk's first byte and the
  // end of the datagram, checks the Length and the last chunk's padding and
  // sets raw to the value.
  Error unmarshal(const SharedBytes& bytes);
};

// The operations of every chunk record.
class chunk : public chunkHeader {
 public:
  virtual ~chunk() = default;

  // (flag, error): callers act only on the error.
  virtual std::pair<bool, Error> check() const = 0;
  // The chunk's bytes: header and value, without padding.
  Result<Bytes> marshal() const;
  // Appends the chunk's bytes (header and value, no padding) to out.
  virtual Error marshalTo(Bytes& out) const = 0;
  // Parses the chunk from the bytes between its first byte and the end of
  // the datagram.
  virtual Error unmarshal(const SharedBytes& bytes) = 0;
  // The value length: of raw for a parsed chunk; for a chunk built locally,
  // what marshal would write.
  virtual int valueLength() const;
  // The text form that log lines print.
  virtual std::string String() const = 0;

 protected:
  chunk() = default;
  explicit chunk(chunkType t) { typ = t; }
  chunk(const chunk&) = default;
  chunk& operator=(const chunk&) = default;
};

using chunkPtr = std::shared_ptr<chunk>;

// Writes a chunk header (type, flags, Length = 4 + valueLen); the caller then
// appends the value. Fails when the value does not fit the 16-bit Length.
Error marshalChunkHeader(Bytes& out, chunkType typ, uint8_t flags, size_t valueLen);
// Patches the Length of a chunk whose header starts at out[start] once its
// value has been appended.
Error finishChunk(Bytes& out, size_t start);

// True when any chunk of the list is an INIT or a COOKIE ECHO: such packets
// always carry a checksum.
bool chunkMandatoryChecksum(const std::vector<chunkPtr>& chunks);

}  // namespace qv::sctp
