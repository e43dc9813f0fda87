// Multiplexer frames: an 8-byte header (version, command, little-endian data
// length, little-endian stream id) followed by `length` data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/conn.hpp"
#include "core/error.hpp"

namespace qv::mux {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 8;
// Largest data we put into one data frame. Received frames may carry up to
// what the 16-bit length field allows.
inline constexpr size_t kMaxFrameData = 32767;
// Data of a window update: bytes consumed, then window (u32 LE each).
inline constexpr size_t kWindowUpdateSize = 8;

enum class Command : uint8_t {
  open = 0,          // open stream, no data
  close = 1,         // close stream, no data
  data = 2,          // stream data
  noop = 3,          // no operation, ignored on receipt
  windowUpdate = 4,  // consumed + window, applied on receipt, never sent
};
inline constexpr uint8_t kLastCommand = 4;

const char* commandName(Command c);

struct FrameHeader {
  uint8_t version = kProtocolVersion;
  uint8_t command = 0;  // raw: may be unknown on receipt
  uint16_t length = 0;
  uint32_t streamId = 0;
};

void encodeHeader(const FrameHeader& h, uint8_t* out);
FrameHeader decodeHeader(const uint8_t* in);

// A whole frame (header and data) in one buffer, as it goes out in one write.
// data.size() must fit the 16-bit length field.
Bytes encodeFrame(Command cmd, uint32_t streamId, std::span<const uint8_t> data = {},
                  uint8_t version = kProtocolVersion);

struct WindowUpdate {
  uint32_t consumed = 0;
  uint32_t window = 0;
};
Bytes encodeWindowUpdate(const WindowUpdate& w);
// Empty unless the data is exactly the 8 bytes of a window update.
std::optional<WindowUpdate> decodeWindowUpdate(std::span<const uint8_t> data);

inline uint16_t loadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t loadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void storeLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Errors of the multiplexer.
extern const ErrorKind ErrInvalidProtocol;  // "invalid protocol": bad version or unknown command
extern const ErrorKind ErrSessionClosed;    // "io: read/write on closed pipe": closed locally (also ErrClosed)
extern const ErrorKind ErrSessionBroken;    // "session broken": the connection underneath failed
extern const ErrorKind ErrControlTimeout;   // "timeout": a control frame could not be sent in time (also ErrTimeout)
extern const ErrorKind ErrGoAway;           // "stream id overflows, should start a new connection"
extern const ErrorKind ErrBrokenPipe;       // "broken pipe": write on a stream the peer has closed

}  // namespace qv::mux
