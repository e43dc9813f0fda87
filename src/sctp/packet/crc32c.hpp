// CRC-32C (Castagnoli), the SCTP checksum of RFC 3309 / RFC 9260.
//
// Two implementations give bit-identical results: a byte-at-a-time table
// (portable fallback) and the SSE4.2 crc32 instruction run over three
// interleaved streams, chosen at run time when the CPU has it.
#pragma once

#include <cstdint>
#include <span>

namespace qv::sctp {

enum class crc32cImpl { table, hardware };

// True when the SSE4.2 fast path can run on this CPU.
bool crc32cHardwareAvailable();
// The implementation the codec uses: hardware when available, else table.
crc32cImpl crc32cDefaultImpl();

// Raw register update (no pre- or post-inversion); start from 0xFFFFFFFF and
// complement at the end for a standard CRC-32C.
uint32_t crc32cUpdate(crc32cImpl impl, uint32_t crc, std::span<const uint8_t> data);

// Standard CRC-32C of data (initial all ones, final complement).
uint32_t crc32c(std::span<const uint8_t> data, crc32cImpl impl = crc32cDefaultImpl());

// SCTP packet checksum: CRC-32C over bytes 0-7, four zero bytes in place of
// the checksum field, then bytes 12 to the end. The datagram must hold at
// least 12 bytes.
uint32_t generatePacketChecksum(std::span<const uint8_t> datagram);
uint32_t generatePacketChecksum(std::span<const uint8_t> datagram, crc32cImpl impl);

}  // namespace qv::sctp
