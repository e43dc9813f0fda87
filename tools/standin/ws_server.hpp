// The server side of a websocket (RFC 6455) for the stand-in: the upgrade
// answer for an HTTP request, and a connection that reads the payload bytes
// of the client's (masked) data frames and writes each write as one binary
// frame. Pings are answered; a close frame ends the stream. Frames are
// streamed, never held whole.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/read_buffer.hpp"
#include "net/http.hpp"

namespace qv::standin {

// The 101 answer for a websocket upgrade request, or nullopt when `req` is
// not one (no key, no "Upgrade: websocket").
std::optional<net::Response> websocketUpgrade(const net::Request& req);

class WsServerConn final : public Conn {
 public:
  // `buffered`: bytes the HTTP server had already read past the request.
  WsServerConn(ConnPtr outer, std::string buffered);

  // Bytes of the data frames in order; ErrEOF after a close frame.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // One binary frame per call.
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // Sends a close frame (once) and closes the connection underneath.
  Error close() override;
  Error setReadDeadline(TimePoint t) override { return outer_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return outer_->setWriteDeadline(t); }
  Addr localAddr() const override { return outer_->localAddr(); }
  Addr remoteAddr() const override { return outer_->remoteAddr(); }

  // Reads one whole message (data frames up to FIN), at most `limit` bytes.
  Result<std::string> readMessage(size_t limit);

 private:
  Error writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  // Reads frame headers until a data frame with payload (or its end) is
  // current; handles control frames on the way.
  Error nextDataFrame();

  ConnPtr outer_;
  std::mutex readMu_;
  ReadBuffer rbuf_;  // frame headers and small payloads read ahead
  uint64_t remaining_ = 0;  // payload left in the current data frame
  bool fin_ = true;         // the current data frame ends its message
  uint8_t mask_[4] = {};
  uint64_t maskPos_ = 0;
  bool masked_ = false;
  bool eof_ = false;
  std::mutex writeMu_;
  bool closeSent_ = false;
};

}  // namespace qv::standin
