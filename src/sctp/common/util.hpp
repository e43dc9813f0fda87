// Small helpers shared by the whole SCTP stack: padding to 4-byte multiples,
// serial-number comparisons (RFC 1982) and big-endian field access.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::sctp {

inline constexpr int paddingMultiple = 4;

// Bytes needed after n bytes to reach the next multiple of 4.
template <std::integral T>
constexpr int getPadding(T n) {
  return (paddingMultiple - static_cast<int>(n % static_cast<T>(paddingMultiple))) % paddingMultiple;
}

// Appends k zero bytes (none when k is negative) and returns the bytes.
inline std::vector<uint8_t>& padByte(std::vector<uint8_t>& bytes, int k) {
  if (k > 0) bytes.insert(bytes.end(), static_cast<size_t>(k), uint8_t{0});
  return bytes;
}

// Serial-number arithmetic. Differences wrap. At exactly half the number
// space GT holds in both directions and LT in neither.
constexpr bool sna32LT(uint32_t a, uint32_t b) {
  return (a < b && b - a < (1u << 31)) || (a > b && a - b > (1u << 31));
}
constexpr bool sna32GT(uint32_t a, uint32_t b) {
  return (a < b && b - a >= (1u << 31)) || (a > b && a - b <= (1u << 31));
}
constexpr bool sna32LTE(uint32_t a, uint32_t b) { return a == b || sna32LT(a, b); }
constexpr bool sna32GTE(uint32_t a, uint32_t b) { return a == b || sna32GT(a, b); }

constexpr bool sna16LT(uint16_t a, uint16_t b) {
  return (a < b && uint16_t(b - a) < (1u << 15)) || (a > b && uint16_t(a - b) > (1u << 15));
}
constexpr bool sna16GT(uint16_t a, uint16_t b) {
  return (a < b && uint16_t(b - a) >= (1u << 15)) || (a > b && uint16_t(a - b) <= (1u << 15));
}
constexpr bool sna16LTE(uint16_t a, uint16_t b) { return a == b || sna16LT(a, b); }

// Big-endian field access. Callers check lengths before reading.
inline uint16_t getU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void setU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace qv::sctp
