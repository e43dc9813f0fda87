/*
 * Parses and writes the 4-byte header common to the chunk records, and measures or marshals a
 * record through its own marshalTo. Parsing sets typ, flags and raw, and the records then read
 * their fields from raw. A writer that knows its value size passes it to marshalChunkHeader; one
 * that does not passes 0, appends the value and lets finishChunk patch the Length.
 */
#include "sctp/packet/chunk/chunk.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string String(chunkType t) {
  switch (t) {
    case ctPayloadData: return "DATA";
    case ctInit: return "INIT";
    case ctInitAck: return "INIT-ACK";
    case ctSack: return "SACK";
    case ctHeartbeat: return "HEARTBEAT";
    case ctHeartbeatAck: return "HEARTBEAT-ACK";
    case ctAbort: return "ABORT";
    case ctShutdown: return "SHUTDOWN";
    case ctShutdownAck: return "SHUTDOWN-ACK";
    case ctError: return "ERROR";
    case ctCookieEcho: return "COOKIE-ECHO";
    case ctCookieAck: return "COOKIE-ACK";
    case ctShutdownComplete: return "SHUTDOWN-COMPLETE";
    case ctReconfig: return "RECONFIG";
    case ctForwardTSN: return "FORWARD-TSN";
  }
  return strprintf("Unknown ChunkType: %d", static_cast<int>(t));
}

Error chunkHeader::unmarshal(const SharedBytes& bytes) {
  const size_t n = bytes.size();
  if (n < chunkHeaderSize)
    return Error::withDetail(ErrChunkHeaderTooSmall,
                             strprintf("raw only %zu bytes, %zu is the minimum length", n, chunkHeaderSize));
  const uint8_t* p = bytes.data();
  typ = static_cast<chunkType>(p[0]);
  flags = p[1];
  // Length below 4 wraps to a huge value length, which the next test rejects.
  const size_t valueLen = static_cast<uint16_t>(getU16(p + 2) - chunkHeaderSize);
  // The minimum-size test above keeps this subtraction from wrapping.
  if (valueLen > n - chunkHeaderSize)
    return Error::withDetail(ErrChunkHeaderNotEnoughSpace,
                             strprintf("remain %zu req %zu ", n - chunkHeaderSize, valueLen));
  // With n = 10 and a Length of 7, valueLen is 3 and t is 3, so bytes 7 to 9 must be zero. With t
  // at 4 or more there is room for another chunk header, so the bytes are left unchecked.
  const size_t t = n - chunkHeaderSize - valueLen;
  if (t < 4) {
    // The last chunk of the datagram: what follows the value is its padding.
    for (size_t i = n; i > chunkHeaderSize + valueLen; i--)
      if (p[i - 1] != 0) return Error::withDetail(ErrChunkHeaderPaddingNonZero, strprintf("%zu ", i - 1));
  }
  raw = bytes.slice(chunkHeaderSize, valueLen);
  return {};
}

Result<Bytes> chunk::marshal() const {
  Bytes out;
  if (Error e = marshalTo(out)) return fail(e);
  return out;
}

// When raw is empty, the chunk is marshalled into a scratch buffer and measured without its
// header; a marshalling error gives 0.
int chunk::valueLength() const {
  if (!raw.empty()) return static_cast<int>(raw.size());
  Bytes out;
  if (marshalTo(out)) return 0;
  return static_cast<int>(out.size() - chunkHeaderSize);
}

Error marshalChunkHeader(Bytes& out, chunkType typ, uint8_t flags, size_t valueLen) {
  // The largest value that fits is 65531 bytes, for a Length of 65535.
  if (valueLen > 0xFFFF - chunkHeaderSize)
    return Error::withDetail(ErrChunkValueTooLong, strprintf("%zu bytes", valueLen));
  out.push_back(typ);
  out.push_back(flags);
  putU16(out, static_cast<uint16_t>(valueLen + chunkHeaderSize));
  return {};
}

Error finishChunk(Bytes& out, size_t start) {
  const size_t len = out.size() - start;
  if (len > 0xFFFF) {
    // Removes the whole unfinished chunk but keeps whatever out held before start.
    out.resize(start);
    return Error::withDetail(ErrChunkValueTooLong, strprintf("%zu bytes", len - chunkHeaderSize));
  }
  setU16(out.data() + start + 2, static_cast<uint16_t>(len));
  return {};
}

bool chunkMandatoryChecksum(const std::vector<chunkPtr>& chunks) {
  for (const auto& c : chunks)
    if (c && (c->typ == ctInit || c->typ == ctCookieEcho)) return true;
  return false;
}

}  // namespace qv::sctp
