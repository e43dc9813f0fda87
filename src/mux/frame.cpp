/*
 * Converts frame headers, whole frames and window updates to and from little-endian bytes, and
 * defines the multiplexer's errors and command names. The functions keep no state, and encodeFrame
 * builds on encodeHeader. Decoding a header only unpacks it: judging the version and command is
 * left to the caller.
 */
#include "mux/frame.hpp"

#include <cstring>

namespace qv::mux {

const ErrorKind ErrInvalidProtocol("invalid protocol");
const ErrorKind ErrSessionClosed("io: read/write on closed pipe");
const ErrorKind ErrSessionBroken("session broken");
const ErrorKind ErrControlTimeout("timeout");
const ErrorKind ErrGoAway("stream id overflows, should start a new connection");
const ErrorKind ErrBrokenPipe("broken pipe");

const char* commandName(Command c) {
  switch (c) {
    case Command::open: return "open";
    case Command::close: return "close";
    case Command::data: return "data";
    case Command::noop: return "noop";
    case Command::windowUpdate: return "window-update";
  }
  return "unknown";
}

// The caller provides kHeaderSize writable bytes at out. A length of 258 is stored as the bytes 2,
// 1.
void encodeHeader(const FrameHeader& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.command;
  storeLE16(out + 2, h.length);
  storeLE32(out + 4, h.streamId);
}

FrameHeader decodeHeader(const uint8_t* in) {
  return FrameHeader{in[0], in[1], loadLE16(in + 2), loadLE32(in + 4)};
}

Bytes encodeFrame(Command cmd, uint32_t streamId, std::span<const uint8_t> data, uint8_t version) {
  Bytes out(kHeaderSize + data.size());
  encodeHeader(FrameHeader{version, static_cast<uint8_t>(cmd), static_cast<uint16_t>(data.size()), streamId},
               out.data());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + kHeaderSize, data.data(), data.size());
  return out;
}

Bytes encodeWindowUpdate(const WindowUpdate& w) {
  Bytes out(kWindowUpdateSize);
  storeLE32(out.data(), w.consumed);
  storeLE32(out.data() + 4, w.window);
  return out;
}

std::optional<WindowUpdate> decodeWindowUpdate(std::span<const uint8_t> data) {
  // The exact size check comes first, so both four-byte loads stay inside data.
  if (data.size() != kWindowUpdateSize) return std::nullopt;
  return WindowUpdate{loadLE32(data.data()), loadLE32(data.data() + 4)};
}

}  // namespace qv::mux
