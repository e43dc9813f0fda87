/*
 * Answers websocket upgrade requests, then turns the raw connection into a byte stream by
 * stripping and adding frame headers. Reads go through nextDataFrame, which parks the current
 * frame's length, FIN flag and mask in members that read consumes piece by piece; readMessage
 * loops over read until FIN. Pongs and close replies are sent from inside the read path, so
 * writing has its own mutex, separate from the one guarding read state.
 */
#include "standin/ws_server.hpp"

#include <algorithm>
#include <cstring>

#include "tunnel/ws_conn.hpp"

namespace qv::standin {

namespace {

constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

// The unsigned char parameter matters: passing a negative char to std::tolower is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error wsError(const std::string& what) { return Error::withDetail(tunnel::ErrWebsocket, what); }

}  // namespace

std::optional<net::Response> websocketUpgrade(const net::Request& req) {
  std::string key = req.headers.get("Sec-WebSocket-Key");
  if (key.empty() || lower(req.headers.get("Upgrade")) != "websocket") return std::nullopt;
  net::Response r;
  r.status = 101;
  r.headers.set("Upgrade", "websocket");
  r.headers.set("Connection", "Upgrade");
  r.headers.set("Sec-WebSocket-Accept", tunnel::websocketAccept(key));
  return r;
}

// The buffer must hold everything already read plus room for more: 20000 buffered bytes give
// 24096, while small leftovers get the 16384 minimum.
WsServerConn::WsServerConn(ConnPtr outer, std::string buffered)
    : outer_(std::move(outer)), rbuf_(std::max<size_t>(16 * 1024, buffered.size() + 4096)) {
  rbuf_.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffered.data()), buffered.size()));
}

Error WsServerConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f;
  // The longest header is 10 bytes: two fixed and an eight-byte length. A 300-byte payload uses
  // the middle form: 126, 0x01, 0x2c.
  f.reserve(payload.size() + 10);
  f.push_back(static_cast<uint8_t>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(uint64_t(payload.size()) >> (8 * i)));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  // Held through the whole write so that a pong from a reading thread can't land inside a data
  // frame. Setting closeSent_ under the same lock means no frame follows a close.
  std::lock_guard lk(writeMu_);
  if (closeSent_) return ErrClosed;
  if (opcode == kOpClose) closeSent_ = true;
  return writeAll(*outer_, f);
}

// The caller holds readMu_. Returns at once while payload is left; success with remaining_ still 0
// means an empty final frame.
Error WsServerConn::nextDataFrame() {
  while (remaining_ == 0) {
    if (eof_) return ErrEOF;
    uint8_t h[2];
    if (auto e = rbuf_.readExact(*outer_, h, 2)) return e;
    uint8_t op = h[0] & 0x0f;
    bool fin = (h[0] & 0x80) != 0;
    masked_ = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t x[2];
      if (auto e = rbuf_.readExact(*outer_, x, 2)) return e;
      len = (uint64_t(x[0]) << 8) | x[1];
    } else if (len == 127) {
      uint8_t x[8];
      if (auto e = rbuf_.readExact(*outer_, x, 8)) return e;
      len = 0;
      for (uint8_t b : x) len = (len << 8) | b;
    }
    if (masked_) {
      if (auto e = rbuf_.readExact(*outer_, mask_, 4)) return e;
    }
    // Each frame's mask starts again at its first key byte.
    maskPos_ = 0;
    if (op == kOpCont || op == kOpText || op == kOpBinary) {
      remaining_ = len;
      fin_ = fin;
      if (len == 0 && fin) return {};  // an empty message
      continue;
    }
    // Control frames are at most 125 bytes.
    if (len > 125) return wsError("control frame too long");
    uint8_t body[125];
    if (auto e = rbuf_.readExact(*outer_, body, static_cast<size_t>(len))) return e;
    if (masked_)
      tunnel::websocketMask(std::span<uint8_t>(body, static_cast<size_t>(len)), mask_, 0);
    if (op == kOpPing) {
      (void)writeFrame(kOpPong, std::span<const uint8_t>(body, static_cast<size_t>(len)));
    } else if (op == kOpClose) {
      (void)writeFrame(kOpClose, std::span<const uint8_t>(body, std::min<size_t>(2, len)));
      // Later reads report ErrEOF without touching the connection, which stays open until close().
      eof_ = true;
      return ErrEOF;
    } else if (op != kOpPong) {
      return wsError("unknown opcode");
    }
  }
  return {};
}

Result<size_t> WsServerConn::read(std::span<uint8_t> buf) {
  std::lock_guard lk(readMu_);
  for (;;) {
    if (auto e = nextDataFrame()) return fail(e);
    if (remaining_ > 0) break;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
  // Filling only when empty hands out buffered bytes without waiting. The peer ending here cuts a
  // frame short, hence the unexpected EOF.
  if (rbuf_.empty()) {
    if (auto e = rbuf_.fill(*outer_)) return fail(e.is(ErrEOF) ? Error(ErrUnexpectedEOF) : e);
  }
  size_t n = rbuf_.take(buf.subspan(0, want));
  if (masked_)
    tunnel::websocketMask(buf.subspan(0, n), mask_, maskPos_);
  // Keeps the mask aligned across partial reads: if 10 bytes arrive as 6 and 4, the second part
  // starts at position 6.
  maskPos_ += n;
  remaining_ -= n;
  return n;
}

Result<std::string> WsServerConn::readMessage(size_t limit) {
  std::string out;
  {
    std::lock_guard lk(readMu_);
    if (auto e = nextDataFrame()) return fail(e);
  }
  for (;;) {
    bool last;
    {
      // Locked only briefly, because read() takes this non-recursive mutex itself.
      std::lock_guard lk(readMu_);
      last = fin_;
      if (remaining_ == 0 && last) return out;
    }
    uint8_t chunk[4096];
    auto n = read(chunk);
    if (!n) return fail(n.error());
    if (out.size() + *n > limit) return fail(wsError("message too long"));
    out.append(reinterpret_cast<const char*>(chunk), *n);
    std::lock_guard lk(readMu_);
    if (remaining_ == 0 && fin_) return out;
  }
}

Result<size_t> WsServerConn::write(std::span<const uint8_t> buf) {
  if (auto e = writeFrame(kOpBinary, buf)) return fail(e);
  return buf.size();
}

Error WsServerConn::close() {
  // Status 1000, normal closure, in big-endian order.
  static const uint8_t normal[2] = {0x03, 0xe8};
  (void)writeFrame(kOpClose, normal);
  return outer_->close();
}

}  // namespace qv::standin
