#include "sctp/packet/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define QV_CRC32C_X86 1
#endif

namespace qv::sctp {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

// The 256-entry byte table, made at compile time (so it exists before any
// association does and is only ever read).
constexpr std::array<uint32_t, 256> makeByteTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kByteTable = makeByteTable();

uint32_t updateTable(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) crc = (crc >> 8) ^ kByteTable[(crc ^ p[i]) & 0xff];
  return crc;
}

#ifdef QV_CRC32C_X86

// Appending n zero bytes to a message maps its raw CRC register linearly; a
// shift table holds that map for one n as four byte-indexed tables, so the
// CRC of three streams computed side by side can be combined in a few
// lookups.
struct ShiftTable {
  uint32_t t[4][256];
  explicit ShiftTable(size_t nbytes) {
    uint32_t col[32];
    for (int b = 0; b < 32; b++) {
      uint32_t c = 1u << b;
      for (size_t i = 0; i < nbytes; i++) c = (c >> 8) ^ kByteTable[c & 0xff];
      col[b] = c;
    }
    for (int k = 0; k < 4; k++)
      for (uint32_t v = 0; v < 256; v++) {
        uint32_t r = 0;
        for (int bit = 0; bit < 8; bit++)
          if (v & (1u << bit)) r ^= col[8 * k + bit];
        t[k][v] = r;
      }
  }
  uint32_t apply(uint32_t c) const {
    return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
  }
};

// Block sizes of the three interleaved streams, largest first.
constexpr size_t kBlocks[] = {2048, 256, 64};

struct ShiftTables {
  ShiftTable s0{kBlocks[0]}, s1{kBlocks[1]}, s2{kBlocks[2]};
  const ShiftTable& operator[](int i) const { return i == 0 ? s0 : i == 1 ? s1 : s2; }
};

const ShiftTables& shiftTables() {
  static const ShiftTables tables;
  return tables;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

__attribute__((target("sse4.2"))) uint32_t updateHardware(uint32_t crc, const uint8_t* p, size_t n) {
  // Align to 8 bytes first.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = _mm_crc32_u8(crc, *p++);
    n--;
  }
  const ShiftTables& shifts = shiftTables();
  for (int level = 0; level < 3; level++) {
    const size_t blk = kBlocks[level];
    while (n >= 3 * blk) {
      uint64_t a = crc, b = 0, c = 0;
      const uint8_t* pa = p;
      const uint8_t* pb = p + blk;
      const uint8_t* pc = p + 2 * blk;
      for (size_t i = 0; i < blk; i += 8) {
        a = _mm_crc32_u64(a, load64(pa + i));
        b = _mm_crc32_u64(b, load64(pb + i));
        c = _mm_crc32_u64(c, load64(pc + i));
      }
      const ShiftTable& sh = shifts[level];
      crc = sh.apply(sh.apply(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
      p += 3 * blk;
      n -= 3 * blk;
    }
  }
  uint64_t c64 = crc;
  while (n >= 8) {
    c64 = _mm_crc32_u64(c64, load64(p));
    p += 8;
    n -= 8;
  }
  crc = static_cast<uint32_t>(c64);
  while (n > 0) {
    crc = _mm_crc32_u8(crc, *p++);
    n--;
  }
  return crc;
}

bool detectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

#endif

const bool kHardware =
#ifdef QV_CRC32C_X86
    detectHardware();
#else
    false;
#endif

}  // namespace

bool crc32cHardwareAvailable() { return kHardware; }

crc32cImpl crc32cDefaultImpl() { return kHardware ? crc32cImpl::hardware : crc32cImpl::table; }

uint32_t crc32cUpdate(crc32cImpl impl, uint32_t crc, std::span<const uint8_t> data) {
#ifdef QV_CRC32C_X86
  if (impl == crc32cImpl::hardware && kHardware) return updateHardware(crc, data.data(), data.size());
#else
  (void)impl;
#endif
  return updateTable(crc, data.data(), data.size());
}

uint32_t crc32c(std::span<const uint8_t> data, crc32cImpl impl) {
  return ~crc32cUpdate(impl, 0xFFFFFFFFu, data);
}

uint32_t generatePacketChecksum(std::span<const uint8_t> datagram, crc32cImpl impl) {
  static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  if (datagram.size() < 12) return crc32c(datagram, impl);  // not a packet; callers check first
  uint32_t c = 0xFFFFFFFFu;
  c = crc32cUpdate(impl, c, datagram.first(8));
  c = crc32cUpdate(impl, c, kZeros);
  c = crc32cUpdate(impl, c, datagram.subspan(12));
  return ~c;
}

uint32_t generatePacketChecksum(std::span<const uint8_t> datagram) {
  return generatePacketChecksum(datagram, crc32cDefaultImpl());
}

}  // namespace qv::sctp
