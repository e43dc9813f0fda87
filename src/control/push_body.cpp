/*
 * Turns a pushed request into the table's text, inflating it if the request is marked as gzip. The
 * header is checked separately before inflating, because the two kinds of failure end differently:
 * an unreadable header yields an empty optional, damaged content an error.
 */
#include "control/push_body.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace qv {
namespace {

// RFC 1952 header flags.
constexpr uint8_t kFlagHCRC = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xE0;

}  // namespace

Error checkGzipHeader(std::string_view b) {
  if (b.empty()) return ErrEOF;
  if (b.size() < 10) return ErrUnexpectedEOF;
  // char may be signed, and then 0x8b would compare as a negative number.
  const auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  const Error invalid = Error::withText(net::ErrGzip, "gzip: invalid header");
  if (u(0) != 0x1f || u(1) != 0x8b || u(2) != 8) return invalid;
  const uint8_t flags = u(3);
  if (flags & kFlagsReserved) return invalid;
  size_t pos = 10;
  if (flags & kFlagExtra) {
    if (b.size() < pos + 2) return ErrUnexpectedEOF;
    // Little-endian length: bytes 0x05 0x01 mean 261 bytes of extra field to skip.
    const size_t xlen = u(pos) | static_cast<size_t>(u(pos + 1)) << 8;
    pos += 2;
    if (b.size() - pos < xlen) return ErrUnexpectedEOF;
    pos += xlen;
  }
  // The name precedes the comment in the stream, so this order matters. Each ends at a zero byte,
  // and pos moves just past it.
  for (uint8_t f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    const size_t nul = b.find('\0', pos);
    if (nul == std::string_view::npos) return ErrUnexpectedEOF;
    pos = nul + 1;
  }
  if (flags & kFlagHCRC) {
    if (b.size() < pos + 2) return ErrUnexpectedEOF;
    // The stored check value is the low 16 bits of the CRC-32 over all header bytes before it,
    // which is exactly the first pos bytes.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(pos));
    if ((crc & 0xffff) != (u(pos) | static_cast<uLong>(u(pos + 1)) << 8)) return invalid;
  }
  return {};
}

Result<std::optional<std::string>> openPushBody(const net::Request& req, const char* incoming,
                                                const char* incomingGzip) {
  if (req.headers.get("is-gzip").empty()) {
    logLine(incoming);
    return std::optional<std::string>(req.body);
  }
  logLine(incomingGzip);
  if (auto e = checkGzipHeader(req.body)) {
    logf("updateKnownBGPSessions: Failed gzip %s", e.message().c_str());
    // The Result succeeds but holds an empty optional, so callers must test both layers.
    return std::optional<std::string>();
  }
  // The service is trusted with the size: the control server's body limit
  // bounds what it sends, not what that inflates to.
  std::string inflated;
  Error damaged = net::gunzipInto(req.body, std::numeric_limits<size_t>::max(), inflated);
  // Relies on inflated keeping what came out before the damage. "[1,2]" followed by a bad checksum
  // is accepted; a stream that breaks off at "[1," fails.
  if (damaged && !json::parse(inflated, {.firstValueOnly = true})) return fail(damaged);
  return std::optional<std::string>(std::move(inflated));
}

}  // namespace qv
