/*
 * Turns a datagram into a list of chunks and back. Parsing settles the checksum before it parses
 * any chunk, then walks the chunks by offset, letting each one parse itself from the bytes that
 * remain. Building runs beginPacket, appendChunk for each chunk and finishPacket, in that order;
 * marshalInto does this for a whole packet, and marshal wraps it with a fresh buffer.
 */
#include "sctp/packet/packet.hpp"

#include "core/strfmt.hpp"
#include "sctp/packet/crc32c.hpp"
#include "sctp/packet/registry.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error packet::unmarshal(bool doChecksum, const SharedBytes& raw) {
  chunks.clear();
  const size_t n = raw.size();
  if (n < packetHeaderSize)
    return Error::withDetail(ErrPacketRawTooSmall,
                             strprintf("raw only %zu bytes, %zu is the minimum length", n, packetHeaderSize));
  const uint8_t* p = raw.data();
  // INIT and COOKIE ECHO always carry a checksum (RFC 9653 section 5.4).
  if (n >= packetHeaderSize + chunkHeaderSize && (p[12] == ctInit || p[12] == ctCookieEcho)) doChecksum = true;
  // The checksum is stored least significant byte first, the order in which finishPacket writes
  // it.
  const uint32_t theirs =
      uint32_t(p[8]) | (uint32_t(p[9]) << 8) | (uint32_t(p[10]) << 16) | (uint32_t(p[11]) << 24);
  // A nonzero field is verified even when doChecksum is false.
  if (theirs != 0 || doChecksum) {
    const uint32_t ours = generatePacketChecksum(raw.span());
    if (theirs != ours) return Error::withDetail(ErrChecksumMismatch, strprintf("%u ours: %u", theirs, ours));
  }
  sourcePort = getU16(p);
  destinationPort = getU16(p + 2);
  verificationTag = getU32(p + 4);

  // Parsed straight into `chunks`, whose capacity a reused record keeps.
  std::vector<chunkPtr>& parsed = chunks;
  size_t offset = packetHeaderSize;
  while (true) {
    if (offset == n) break;
    // offset > n is tested first because n - offset is unsigned and would wrap. It happens when
    // the last chunk's padding is absent: a 5-byte value moves offset from 12 to 12 + 4 + 5 + 3 =
    // 24, past the end of a 21-byte datagram.
    if (offset > n || n - offset < chunkHeaderSize) {
      chunks.clear();
      return Error::withDetail(ErrParseSCTPChunkNotEnoughData, strprintf("offset %zu remaining %zu", offset, n));
    }
    const auto t = static_cast<chunkType>(p[offset]);
    chunkPtr c = newChunkForType(t);
    if (!c) {
      chunks.clear();
      return Error::withDetail(ErrUnmarshalUnknownChunkType, sctp::String(t));
    }
    if (Error e = c->unmarshal(raw.slice(offset))) {
      chunks.clear();
      return e;
    }
    offset += chunkHeaderSize + c->raw.size() + static_cast<size_t>(getPadding(c->raw.size()));
    parsed.push_back(std::move(c));
  }
  return {};
}

void beginPacket(Bytes& out, uint16_t sourcePort, uint16_t destinationPort, uint32_t verificationTag) {
  out.clear();
  putU16(out, sourcePort);
  putU16(out, destinationPort);
  putU32(out, verificationTag);
  putU32(out, 0);
}

Error appendChunk(Bytes& out, const chunk& c) {
  const size_t start = out.size();
  if (Error e = c.marshalTo(out)) {
    // Cuts off whatever the chunk wrote before failing, so the chunks appended earlier stay
    // intact.
    out.resize(start);
    return e;
  }
  padByte(out, getPadding(out.size() - start));
  return {};
}

void finishPacket(Bytes& out, bool doChecksum) {
  if (!doChecksum) return;
  // Must run after the last append, since the sum covers the chunks too; it counts the checksum
  // field as zeros.
  const uint32_t sum = generatePacketChecksum(out);
  out[8] = uint8_t(sum);
  out[9] = uint8_t(sum >> 8);
  out[10] = uint8_t(sum >> 16);
  out[11] = uint8_t(sum >> 24);
}

Error packet::marshalInto(Bytes& out, bool doChecksum) const {
  // Only a guess for reserve: a data chunk counts its header, value and at most 3 padding bytes,
  // the others a flat 64. A low guess costs a reallocation, nothing more.
  size_t estimate = packetHeaderSize;
  for (const auto& c : chunks)
    if (c && c->typ == ctPayloadData)
      estimate += chunkHeaderSize + static_cast<size_t>(c->valueLength()) + 3;
    else
      estimate += 64;
  out.reserve(estimate);
  beginPacket(out, sourcePort, destinationPort, verificationTag);
  for (const auto& c : chunks) {
    if (!c) continue;
    if (Error e = appendChunk(out, *c)) {
      out.clear();
      return e;
    }
  }
  finishPacket(out, doChecksum);
  return {};
}

Result<Bytes> packet::marshal(bool doChecksum) const {
  Bytes out;
  if (Error e = marshalInto(out, doChecksum)) return fail(e);
  return out;
}

std::string packet::String() const {
  std::string s = strprintf("Packet:\n\tsourcePort: %u\n\tdestinationPort: %u\n\tverificationTag: %u\n",
                            static_cast<unsigned>(sourcePort), static_cast<unsigned>(destinationPort),
                            verificationTag);
  for (size_t i = 0; i < chunks.size(); i++)
    s += strprintf("Chunk %zu:\n %s\n", i, chunks[i] ? chunks[i]->String().c_str() : "<nil>");
  return s;
}

}  // namespace qv::sctp
