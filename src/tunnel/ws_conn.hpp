// A websocket client connection (RFC 6455) seen as a byte stream: every
// write goes out as one masked text frame; reads return the payload bytes of
// the data frames that arrive, in order. Pings are answered, a close frame
// ends the stream. Frames are streamed, never buffered whole, so a peer's
// frame length cannot make memory grow.
#pragma once

#include <mutex>
#include <vector>

#include "core/conn.hpp"
#include "core/context.hpp"
#include "core/read_buffer.hpp"
#include "net/http.hpp"

namespace qv::tunnel {

extern const ErrorKind ErrWebsocket;  // "websocket"

class WsConn final : public Conn, public WrappingConn {
 public:
  // Runs the client handshake on `outer` (version 13, no subprotocol, the
  // origin sent in lower case), bounded by ctx. On failure outer is closed.
  static Result<std::shared_ptr<WsConn>> clientHandshake(ConnPtr outer, const net::URL& location,
                                                         const std::string& origin, const ContextPtr& ctx);

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // Sends a close frame (status 1000) unless one went out already or a
  // write is under way, waiting at most a second for it, then closes the
  // connection underneath.
  Error close() override;
  Error setReadDeadline(TimePoint t) override { return outer_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return outer_->setWriteDeadline(t); }
  Addr localAddr() const override { return outer_->localAddr(); }
  Addr remoteAddr() const override { return outer_->remoteAddr(); }
  ConnPtr underlying() const override { return outer_; }

  explicit WsConn(ConnPtr outer) : outer_(std::move(outer)) {}

 private:
  Error writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  Error writeFrameLocked(uint8_t opcode, std::span<const uint8_t> payload);  // writeMu_ held

  ConnPtr outer_;
  std::mutex readMu_;  // one reader at a time
  ReadBuffer rbuf_{16 * 1024};  // frame headers and small payloads read ahead
  uint64_t remaining_ = 0;  // payload bytes left in the current data frame
  uint8_t mask_[4] = {};    // the server's mask (servers should not mask)
  bool masked_ = false;
  uint64_t maskPos_ = 0;
  bool eof_ = false;
  std::mutex writeMu_;  // frames never interleave
  std::vector<uint8_t> wbuf_;
  bool closeSent_ = false;  // after our close frame nothing more may follow (writeMu_)
};

// The Sec-WebSocket-Accept value for a key.
std::string websocketAccept(std::string_view key);

// XORs data in place with the 4-byte masking key, data[0] being payload
// byte number `offset` of its frame (RFC 6455 section 5.3). Masking and
// unmasking are the same operation.
void websocketMask(std::span<uint8_t> data, const uint8_t key[4], uint64_t offset);

}  // namespace qv::tunnel
