// Websockets (RFC 6455), both ends, in two layers:
//
//  - a sans-I/O frame header codec (encodeFrameHeader / decodeFrameHeader)
//    with the masking and accept-key helpers, which never touch a
//    connection and are tested byte for byte;
//  - WsConn, one connection over any Conn, in the client role (its frames
//    are masked) or the server role (unmasked). It is a byte stream (read
//    gives the payload bytes of the data frames in order, each write is one
//    frame) and also reads whole messages (readMessage). Pings are
//    answered and a close frame ends the stream. Frames are streamed, never
//    held whole, so a peer's frame length cannot make memory grow.
//
// The opening handshake of each side lives here too: clientHandshake sends
// the upgrade request and checks the answer; websocketUpgrade makes the 101
// answer that an HTTP server handler returns, whose hijack function then
// wraps the connection in a server-role WsConn.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/context.hpp"
#include "core/read_buffer.hpp"
#include "net/http.hpp"

namespace qv::net {

extern const ErrorKind ErrWebsocket;  // "websocket"

enum class WsOpcode : uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Control frames carry at most this many payload bytes.
inline constexpr size_t kWsMaxControlPayload = 125;
// 2 bytes, 8 of extended length, 4 of masking key.
inline constexpr size_t kWsMaxFrameHeader = 14;
// The close status of a normal end.
inline constexpr uint16_t kWsCloseNormal = 1000;

struct WsFrameHeader {
  bool fin = true;
  // The three reserved bits (RSV1..3) as they stand in the first byte
  // (0x70 mask); no extension is negotiated, so they must be zero.
  uint8_t rsv = 0;
  WsOpcode opcode = WsOpcode::Binary;
  bool masked = false;
  uint8_t maskKey[4] = {};
  uint64_t length = 0;

  bool isControl() const { return static_cast<uint8_t>(opcode) >= 8; }
};

// Writes the header into out (at most kWsMaxFrameHeader bytes) with the
// shortest length encoding; returns how many bytes it took.
size_t encodeFrameHeader(const WsFrameHeader& h, std::span<uint8_t, kWsMaxFrameHeader> out);

// What decodeFrameHeader found at the front of its input.
struct WsHeaderDecode {
  // 0: the header is not complete yet (read more and try again).
  size_t consumed = 0;
  WsFrameHeader header;
};

// Decodes one frame header from the front of `in`. Fails (ErrWebsocket)
// on set reserved bits, an unknown opcode, a control frame that is
// fragmented or longer than 125 bytes, or a 64-bit length with its top bit
// set. Masked and unmasked frames are both taken: which one a role expects
// is the connection's business.
Result<WsHeaderDecode> decodeFrameHeader(std::span<const uint8_t> in);

// XORs data in place with the 4-byte masking key, data[0] being payload
// byte number `offset` of its frame (RFC 6455 section 5.3). Masking and
// unmasking are the same operation.
void websocketMask(std::span<uint8_t> data, const uint8_t key[4], uint64_t offset);

// The Sec-WebSocket-Accept value for a key.
std::string websocketAccept(std::string_view key);

// The 101 answer for a websocket upgrade request, or nullopt when `req` is
// not one (no Sec-WebSocket-Key, no "Upgrade: websocket"). The caller sets
// its hijack function.
std::optional<Response> websocketUpgrade(const Request& req);

enum class WsRole {
  Client,  // masks every frame it sends
  Server,  // sends unmasked frames
};

class WsConn final : public Conn, public WrappingConn {
 public:
  // `buffered`: bytes already read from outer past the handshake (the
  // server's hijack hands them over).
  WsConn(ConnPtr outer, WsRole role, WsOpcode dataOpcode, std::string_view buffered = {});

  // Runs the client handshake on `outer` (version 13, no subprotocol, the
  // origin sent in lower case, then the `extra` fields), bounded by ctx
  // (may be null). On failure outer is closed. Writes then go out as
  // `dataOpcode` frames.
  static Result<std::shared_ptr<WsConn>> clientHandshake(ConnPtr outer, const URL& location, const std::string& origin,
                                                         const ContextPtr& ctx, WsOpcode dataOpcode = WsOpcode::Text,
                                                         const Headers& extra = {});

  // The payload bytes of the data frames in order (message boundaries are
  // not kept); ErrEOF after a close frame or a clean end between frames.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // One data frame (FIN set) per call.
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // Reads the rest of the current message, or the next whole one: data
  // frames up to the one with FIN set; more than `limit` bytes fails.
  Result<std::string> readMessage(size_t limit);
  // Sends a close frame (status 1000) unless one went out already or a
  // write is under way (a writer stuck on a full stream must not hold up
  // closing), waiting at most a second for it, then closes the connection
  // underneath.
  Error close() override;
  Error setReadDeadline(TimePoint t) override { return outer_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return outer_->setWriteDeadline(t); }
  Addr localAddr() const override { return outer_->localAddr(); }
  Addr remoteAddr() const override { return outer_->remoteAddr(); }
  ConnPtr underlying() const override { return outer_; }

  WsRole role() const { return role_; }

 private:
  // Reads frame headers until a data frame is current (readMu_ held);
  // answers pings and ends the stream on a close frame on the way.
  Error nextDataFrameLocked();
  // Up to buf.size() bytes of the current data frame (readMu_ held,
  // remaining_ > 0).
  Result<size_t> readPayloadLocked(std::span<uint8_t> buf);
  Error writeFrame(WsOpcode opcode, std::span<const uint8_t> payload);
  Error writeFrameLocked(WsOpcode opcode, std::span<const uint8_t> payload);  // writeMu_ held

  const ConnPtr outer_;
  const WsRole role_;
  const WsOpcode dataOpcode_;

  std::mutex readMu_;  // one reader at a time
  ReadBuffer rbuf_;    // frame headers and small payloads read ahead
  uint64_t remaining_ = 0;     // payload bytes left in the current data frame
  bool frameFin_ = true;       // the current data frame ends its message
  bool inMessage_ = false;     // a fragmented message awaits continuation frames
  uint8_t mask_[4] = {};
  bool masked_ = false;
  uint64_t maskPos_ = 0;
  bool eof_ = false;

  std::mutex writeMu_;  // frames never interleave
  std::vector<uint8_t> wbuf_;
  bool closeSent_ = false;  // after our close frame nothing more may follow (writeMu_)
};

}  // namespace qv::net
