// Helpers for the codec tests: hand-written datagrams with a correct
// checksum.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/strfmt.hpp"
#include "sctp/packet/codec.hpp"

namespace qv::sctp::codectest {

// A datagram: common header (ports 5000 → 5001, tag 0x01020304), then the
// given chunk bytes; the checksum is filled in unless withChecksum is false
// (then the field is 0).
inline Bytes datagram(std::initializer_list<std::vector<uint8_t>> chunks, bool withChecksum = true) {
  Bytes d = {0x13, 0x88, 0x13, 0x89, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  for (const auto& c : chunks) d.insert(d.end(), c.begin(), c.end());
  if (withChecksum) {
    uint32_t s = generatePacketChecksum(d);
    d[8] = uint8_t(s);
    d[9] = uint8_t(s >> 8);
    d[10] = uint8_t(s >> 16);
    d[11] = uint8_t(s >> 24);
  }
  return d;
}

inline SharedBytes shared(Bytes b) { return SharedBytes(std::move(b)); }

inline Bytes concat(std::initializer_list<std::vector<uint8_t>> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A chunk: type, flags, Length = 4 + value length (or `length` when given),
// value, then `pad` zero bytes.
inline Bytes rawChunk(uint8_t type, uint8_t flags, const Bytes& value, int length = -1, int pad = -1) {
  const int len = length >= 0 ? length : int(value.size() + 4);
  Bytes c = {type, flags, uint8_t(len >> 8), uint8_t(len)};
  c.insert(c.end(), value.begin(), value.end());
  const int p = pad >= 0 ? pad : getPadding(value.size());
  c.insert(c.end(), size_t(p), uint8_t{0});
  return c;
}

inline Bytes rawParam(uint16_t type, const Bytes& value, int length = -1) {
  const int len = length >= 0 ? length : int(value.size() + 4);
  Bytes c = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len)};
  c.insert(c.end(), value.begin(), value.end());
  return c;
}

inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// The fixed part of an INIT / INIT ACK value.
inline Bytes initFixed(uint32_t tag = 1, uint32_t arwnd = 1500, uint16_t out = 1, uint16_t in = 1, uint32_t tsn = 7) {
  return concat({be32(tag), be32(arwnd), be16(out), be16(in), be32(tsn)});
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace qv::sctp::codectest
