/*
 * Turns byte writes into websocket frames and frames back into bytes over another connection, and
 * performs the opening handshake. On the receiving side bytes flow from outer_ through rbuf_ to
 * decodeFrameHeader; nextDataFrameLocked records the frame found in remaining_, masked_ and
 * maskPos_, and readPayloadLocked then hands out its payload, from rbuf_ first and from outer_
 * once that is empty. Sending goes through writeFrameLocked, where closeSent_ decides whether a
 * frame may still go out. Reading and sending have separate mutexes; a reader that answers a ping
 * or close takes writeMu_ while holding readMu_, so code holding writeMu_ must not take readMu_.
 */
#include "net/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "core/strfmt.hpp"

namespace qv::net {

const ErrorKind ErrWebsocket("websocket");

namespace {

constexpr size_t kMaxResponseHeader = 16 * 1024;
// Frame headers and small payloads are read ahead this far.
constexpr size_t kReadAhead = 16 * 1024;
// A large write goes out in pieces of this size, so that masking needs no
// copy of the whole payload.
constexpr size_t kWriteChunk = 64 * 1024;

std::string base64(const uint8_t* p, size_t n) {
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. For a 16-byte nonce that is 4 * 6 + 1 = 25 bytes, cut
  // back to 24 by the resize below.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

Error protocolError(const std::string& what) { return Error::withDetail(ErrWebsocket, what); }

bool knownOpcode(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

size_t encodeFrameHeader(const WsFrameHeader& h, std::span<uint8_t, kWsMaxFrameHeader> out) {
  size_t i = 0;
  out[i++] = static_cast<uint8_t>((h.fin ? 0x80 : 0) | (h.rsv & 0x70) | (static_cast<uint8_t>(h.opcode) & 0x0f));
  const uint8_t maskBit = h.masked ? 0x80 : 0;
  if (h.length < 126) {
    out[i++] = static_cast<uint8_t>(maskBit | h.length);
  } else if (h.length <= 0xffff) {
    // The values 126 and 127 in the 7-bit length field announce a 16-bit or 64-bit big-endian
    // length after it. An unmasked payload of 300 bytes gives 126, 0x01, 0x2c.
    out[i++] = maskBit | 126;
    out[i++] = static_cast<uint8_t>(h.length >> 8);
    out[i++] = static_cast<uint8_t>(h.length);
  } else {
    out[i++] = maskBit | 127;
    for (int s = 56; s >= 0; s -= 8) out[i++] = static_cast<uint8_t>(h.length >> s);
  }
  if (h.masked) {
    std::memcpy(out.data() + i, h.maskKey, 4);
    i += 4;
  }
  return i;
}

// Keeps no state between calls: on short input the caller gets consumed == 0, reads more and
// passes the same bytes again from the start. The header fields may be partly filled by then, so
// they mean nothing until consumed is nonzero.
Result<WsHeaderDecode> decodeFrameHeader(std::span<const uint8_t> in) {
  WsHeaderDecode d;
  if (in.empty()) return d;
  WsFrameHeader& h = d.header;
  // Errors that the first bytes show come before waiting for the rest.
  h.fin = (in[0] & 0x80) != 0;
  h.rsv = in[0] & 0x70;
  const uint8_t op = in[0] & 0x0f;
  if (h.rsv) return fail(protocolError("reserved bits set"));
  if (!knownOpcode(op)) return fail(protocolError(strprintf("unknown opcode %u", op)));
  h.opcode = static_cast<WsOpcode>(op);
  if (h.isControl() && !h.fin) return fail(protocolError("fragmented control frame"));
  if (in.size() < 2) return d;
  h.masked = (in[1] & 0x80) != 0;
  uint64_t len = in[1] & 0x7f;
  if (h.isControl() && len > kWsMaxControlPayload) return fail(protocolError("control frame too long"));
  // Counts the whole header before touching the extended length or key, so the reads below stay
  // inside `in`. A masked frame with length code 126 needs 2 + 2 + 4 = 8 bytes.
  const size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  if (in.size() < need) return d;
  size_t i = 2;
  if (len == 126) {
    len = (uint64_t{in[2]} << 8) | in[3];
    i = 4;
  } else if (len == 127) {
    len = 0;
    for (size_t k = 0; k < 8; ++k) len = (len << 8) | in[2 + k];
    i = 10;
    if (len >> 63) return fail(protocolError("frame length out of range"));
  }
  if (h.masked) {
    std::memcpy(h.maskKey, in.data() + i, 4);
    i += 4;
  }
  h.length = len;
  d.consumed = i;
  return d;
}

void websocketMask(std::span<uint8_t> data, const uint8_t key[4], uint64_t offset) {
  uint8_t k[8];
  // Rotates the key so that k[0] belongs to data[0]. With offset 5, k starts at key[1], which lets
  // a payload be masked in pieces of uneven size.
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  // Eight bytes at a time: the key repeats every four.
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t v;
    // memcpy keeps the 8-byte load legal at an unaligned address. Byte order does not matter,
    // since key and data are loaded and stored the same way.
    std::memcpy(&v, data.data() + i, 8);
    v ^= k8;
    std::memcpy(data.data() + i, &v, 8);
  }
  // Here i is a multiple of 8, so i % 4 continues the key at the right byte.
  for (; i < data.size(); ++i) data[i] ^= k[i % 4];
}

// SHA-1 over the key text as sent, not its decoded bytes, followed by the fixed string of the
// protocol. The 20-byte digest becomes 28 base64 characters.
std::string websocketAccept(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base64(digest, sizeof digest);
}

std::optional<Response> websocketUpgrade(const Request& req) {
  std::string key = req.headers.get("Sec-WebSocket-Key");
  if (key.empty() || !iequals(req.headers.get("Upgrade"), "websocket")) return std::nullopt;
  Response r;
  r.status = 101;
  r.headers.set("Upgrade", "websocket");
  r.headers.set("Connection", "Upgrade");
  r.headers.set("Sec-WebSocket-Accept", websocketAccept(key));
  return r;
}

WsConn::WsConn(ConnPtr outer, WsRole role, WsOpcode dataOpcode, std::string_view buffered)
    : outer_(std::move(outer)),
      role_(role),
      dataOpcode_(dataOpcode),
      rbuf_(std::max<size_t>(kReadAhead, buffered.size() + 4096)) {
  rbuf_.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffered.data()), buffered.size()));
}

Result<std::shared_ptr<WsConn>> WsConn::clientHandshake(ConnPtr outer, const URL& location, const std::string& origin,
                                                        const ContextPtr& ctx, WsOpcode dataOpcode,
                                                        const Headers& extra) {
  auto ws = std::make_shared<WsConn>(outer, WsRole::Client, dataOpcode);
  // Closing outer is what gets a blocked read or write below to return when ctx is cancelled. The
  // lambda holds its own reference to outer, so the connection outlives the hook.
  uint64_t hook = ctx ? ctx->onCancel([outer] { outer->close(); }) : 0;
  // Every exit after the hook is installed must go through here, or the hook would stay registered
  // and a failed connection would stay open. A cancellation that arrives just as the handshake
  // succeeds still counts as failure, because the hook may have closed outer already. If ctx has
  // ended, its error replaces the I/O error that the closing caused.
  auto done = [&](Error e) -> Result<std::shared_ptr<WsConn>> {
    if (ctx) ctx->removeOnCancel(hook);
    if (!e && ctx && ctx->done()) e = ctx->err();
    if (e) {
      if (ctx && ctx->done()) e = ctx->err();
      outer->close();
      return fail(e);
    }
    return ws;
  };

  uint8_t nonce[16];
  // The key must be fresh for each handshake, since the check of the accept value further down
  // relies on the answer being made for this very request.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return done(protocolError("no random source"));
  std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET " + location.requestTarget() + " HTTP/1.1\r\n";
  req += "Host: " + location.hostHeader() + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Origin: " + asciiLower(origin) + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : extra.all()) req += name + ": " + value + "\r\n";
  req += "\r\n";
  if (auto w = writeString(*outer, req); !w) return done(w.error());

  // The response header, then whatever frame bytes came with it (they stay
  // in the read buffer for the first read).
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (ws->rbuf_.full()) return done(protocolError("response header too long"));
    if (auto e = ws->rbuf_.fill(*outer)) return done(e);
    auto have = ws->rbuf_.data();
    end = std::string_view(reinterpret_cast<const char*>(have.data()), have.size()).find("\r\n\r\n");
    if (have.size() > kMaxResponseHeader && end == std::string::npos)
      return done(protocolError("response header too long"));
  }
  std::string head(reinterpret_cast<const char*>(ws->rbuf_.data().data()), end);
  // Drops the header and its blank line (4 bytes). What remains in rbuf_ is the start of the frame
  // stream.
  ws->rbuf_.consume(end + 4);

  size_t eol = head.find("\r\n");
  std::string status = head.substr(0, eol);
  if (status.rfind("HTTP/1.1 101", 0) != 0) return done(protocolError("bad status " + quoted(status)));
  std::string upgrade, connection, accept;
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  // head stops before the blank line, so its last field has no line end and next falls back to
  // head.size(); pos then passes the end and the loop stops. Lines without a colon are skipped,
  // and a repeated field keeps its last value.
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string_view line(head.data() + pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = asciiLower(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (name == "upgrade") upgrade = value;
      if (name == "connection") connection = value;
      if (name == "sec-websocket-accept") accept = value;
    }
    pos = next + 2;
  }
  if (!iequals(upgrade, "websocket") || !hasToken(connection, "upgrade"))
    return done(protocolError("bad upgrade response"));
  // Shows that the peer understood the websocket request: a plain HTTP server or a replayed answer
  // would not hold the value derived from this key.
  if (accept != websocketAccept(key)) return done(protocolError("mismatch challenge/response"));
  return done(Error());
}

// Called when remaining_ is 0, as rbuf_ must then stand at a frame header. On success the current
// frame may still be empty, so callers loop until remaining_ is nonzero or the message ends.
Error WsConn::nextDataFrameLocked() {
  for (;;) {
    if (eof_) return ErrEOF;
    if (rbuf_.empty()) {
      // A clean end between messages is the end of the stream; inside a
      // fragmented one it is not.
      if (auto e = rbuf_.fill(*outer_))
        return e.is(ErrEOF) && inMessage_ ? Error(ErrUnexpectedEOF) : e;
    }
    auto d = decodeFrameHeader(rbuf_.data());
    if (!d) return d.error();
    // Part of a header has arrived, so an end of stream here cuts a frame in two and is reported
    // as unexpected, unlike one at a frame boundary.
    if (d->consumed == 0) {
      if (auto e = rbuf_.fill(*outer_)) return e.is(ErrEOF) ? Error(ErrUnexpectedEOF) : e;
      continue;
    }
    rbuf_.consume(d->consumed);
    const WsFrameHeader& h = d->header;
    if (h.isControl()) {
      // The fixed array is large enough because decodeFrameHeader refuses control frames above
      // kWsMaxControlPayload.
      uint8_t p[kWsMaxControlPayload];
      const size_t len = static_cast<size_t>(h.length);
      if (auto e = rbuf_.readExact(*outer_, p, len)) return e;
      if (h.masked) websocketMask(std::span<uint8_t>(p, len), h.maskKey, 0);
      if (h.opcode == WsOpcode::Close) {
        // Set before answering, so later reads report the end of the stream even if the answer
        // could not be sent, and nothing after the close frame is parsed.
        eof_ = true;
        // Our answer echoes the peer's status. A body too short to hold
        // one (a single byte) is not echoed: the answer then carries no
        // status, which is well formed, where one byte would not be.
        (void)writeFrame(WsOpcode::Close, std::span<const uint8_t>(p, len >= 2 ? 2 : 0));
        return ErrEOF;
      }
      if (h.opcode == WsOpcode::Ping) {
        if (auto e = writeFrame(WsOpcode::Pong, std::span<const uint8_t>(p, len))) return e;
      }
      continue;
    }
    if (h.opcode == WsOpcode::Continuation && !inMessage_)
      return protocolError("continuation frame outside a message");
    if (h.opcode != WsOpcode::Continuation && inMessage_)
      return protocolError("new message inside a fragmented one");
    // Control frames have left the loop above, so a ping between two fragments does not disturb
    // this flag. A text frame without FIN sets it, and the continuation that carries FIN clears
    // it.
    inMessage_ = !h.fin;
    frameFin_ = h.fin;
    remaining_ = h.length;
    masked_ = h.masked;
    std::memcpy(mask_, h.maskKey, 4);
    maskPos_ = 0;
    return {};
  }
}

// May return fewer bytes than asked for. maskPos_ and remaining_ advance by what really arrived,
// so the next call unmasks from the right key byte: after 5 of 12 bytes it goes on at maskPos_ 5
// with 7 left.
Result<size_t> WsConn::readPayloadLocked(std::span<uint8_t> buf) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  size_t got;
  if (!rbuf_.empty()) {
    got = rbuf_.take(buf.first(want));
  } else {
    // Straight into the caller's buffer: large payloads are not copied twice.
    auto n = outer_->read(buf.first(want));
    if (!n) return fail(n.error().is(ErrEOF) ? Error(ErrUnexpectedEOF) : n.error());
    got = *n;
  }
  if (masked_) websocketMask(buf.first(got), mask_, maskPos_);
  maskPos_ += got;
  remaining_ -= got;
  return got;
}

Result<size_t> WsConn::read(std::span<uint8_t> buf) {
  // Answered before the lock is taken, so an empty read neither waits for another reader nor pulls
  // in a frame.
  if (buf.empty()) return 0;
  std::lock_guard lk(readMu_);
  // Empty data frames carry nothing for a byte stream.
  while (remaining_ == 0)
    if (auto e = nextDataFrameLocked()) return fail(e);
  return readPayloadLocked(buf);
}

Result<std::string> WsConn::readMessage(size_t limit) {
  std::lock_guard lk(readMu_);
  std::string out;
  // Part way through a frame the message goes on from there; between
  // frames of a fragmented message, with its next frame.
  bool started = remaining_ > 0;
  for (;;) {
    if (remaining_ == 0) {
      // started keeps the FIN flag of the previous message from ending this one before a frame of
      // it was read. An empty message with FIN set returns an empty string.
      if (started && frameFin_) return out;
      if (auto e = nextDataFrameLocked()) return fail(e);
      started = true;
      continue;
    }
    // Checked against the announced length before any of this frame's payload is read.
    if (out.size() + remaining_ > limit) return fail(protocolError("message too long"));
    const size_t at = out.size();
    // Grows by at most 64 KiB a round and is cut back to what arrived, so memory follows received
    // data and not the length in the header.
    out.resize(at + static_cast<size_t>(std::min<uint64_t>(remaining_, kReadAhead * 4)));
    auto n = readPayloadLocked(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, out.size() - at));
    if (!n) return fail(n.error());
    out.resize(at + *n);
  }
}

Error WsConn::writeFrame(WsOpcode opcode, std::span<const uint8_t> payload) {
  std::lock_guard lk(writeMu_);
  return writeFrameLocked(opcode, payload);
}

Error WsConn::writeFrameLocked(WsOpcode opcode, std::span<const uint8_t> payload) {
  if (closeSent_) return opcode == WsOpcode::Close ? Error() : Error(ErrClosed);
  // Set before the write, so a close frame that fails half way is not sent a second time and no
  // data frame can follow it. A repeated close then reports success, while other frames get
  // ErrClosed.
  if (opcode == WsOpcode::Close) closeSent_ = true;
  WsFrameHeader h;
  h.opcode = opcode;
  h.length = payload.size();
  h.masked = role_ == WsRole::Client;
  if (h.masked && RAND_bytes(h.maskKey, sizeof h.maskKey) != 1) return protocolError("no random source");
  uint8_t head[kWsMaxFrameHeader];
  const size_t headLen = encodeFrameHeader(h, head);

  // The header and the first piece go out in one write; small frames are
  // one write whole.
  size_t first = std::min(payload.size(), kWriteChunk);
  wbuf_.resize(headLen + first);
  std::memcpy(wbuf_.data(), head, headLen);
  if (first > 0) std::memcpy(wbuf_.data() + headLen, payload.data(), first);
  if (h.masked) websocketMask(std::span<uint8_t>(wbuf_.data() + headLen, first), h.maskKey, 0);
  if (auto w = outer_->write(wbuf_); !w) return w.error();
  for (size_t at = first; at < payload.size();) {
    const size_t n = std::min(payload.size() - at, kWriteChunk);
    auto piece = payload.subspan(at, n);
    // Masking happens in wbuf_, because the payload belongs to the caller and is const. Passing
    // `at` as the offset continues the key across pieces; unmasked pieces go out without a copy.
    if (h.masked) {
      wbuf_.assign(piece.begin(), piece.end());
      websocketMask(wbuf_, h.maskKey, at);
      piece = wbuf_;
    }
    if (auto w = outer_->write(piece); !w) return w.error();
    at += n;
  }
  return {};
}

Result<size_t> WsConn::write(std::span<const uint8_t> buf) {
  // An empty buf still sends a frame, with length 0.
  if (auto e = writeFrame(dataOpcode_, buf)) return fail(e);
  return buf.size();
}

Error WsConn::close() {
  {
    // A writer stuck on a full stream holds the lock: closing must not wait
    // for it, so the close frame is then left out.
    std::unique_lock lk(writeMu_, std::try_to_lock);
    if (lk.owns_lock() && !closeSent_) {
      // The status goes out with its high byte first: 1000 is 0x03e8, so the bytes are 3 and 0xe8.
      static constexpr uint8_t kNormalClosure[2] = {kWsCloseNormal >> 8, kWsCloseNormal & 0xff};
      outer_->setWriteDeadline(std::chrono::steady_clock::now() + 1s);
      (void)writeFrameLocked(WsOpcode::Close, kNormalClosure);
    }
  }
  return outer_->close();
}

}  // namespace qv::net
