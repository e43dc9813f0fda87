/*
 * Upgrades a connection to websocket and then carries a byte stream over its frames. The handshake
 * reads through the same buffer that read() uses later, so frame bytes arriving right behind the
 * response header are not lost. read() parses a header only when the current payload is used up,
 * and handles control frames inside that loop. Data writes, pong replies and close frames all end
 * in writeFrameLocked under writeMu_. read() may take writeMu_ while holding readMu_; nothing
 * takes them in the other order, which keeps the two from deadlocking.
 */
#include "tunnel/ws_conn.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "core/strfmt.hpp"

namespace qv::tunnel {

const ErrorKind ErrWebsocket("websocket");

namespace {

constexpr size_t kMaxResponseHeader = 16 * 1024;
constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

std::string base64(const uint8_t* p, size_t n) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock adds:
  // 16 bytes need 4 * 6 + 1 = 25, and the resize then drops the NUL to leave 24.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Only the list is lowered, so token must be given in lower case: "keep-alive, Upgrade" contains
// "upgrade".
bool hasToken(std::string_view list, std::string_view token) {
  std::string l = lower(list);
  size_t start = 0;
  while (start <= l.size()) {
    size_t comma = l.find(',', start);
    if (comma == std::string::npos) comma = l.size();
    if (trim(std::string_view(l).substr(start, comma - start)) == token) return true;
    start = comma + 1;
  }
  return false;
}

Error protocolError(const std::string& what) { return Error::withDetail(ErrWebsocket, what); }

}  // namespace

std::string websocketAccept(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base64(digest, sizeof digest);
}

Result<std::shared_ptr<WsConn>> WsConn::clientHandshake(ConnPtr outer, const net::URL& location,
                                                        const std::string& origin, const ContextPtr& ctx) {
  auto ws = std::make_shared<WsConn>(outer);
  // Closing outer is how a cancelled ctx ends a handshake blocked in a read or write.
  uint64_t hook = ctx ? ctx->onCancel([outer] { outer->close(); }) : 0;
  // Every exit after the hook is set goes through here. The hook is removed first, so that a later
  // cancel cannot close an established connection. A ctx that ended meanwhile turns success into
  // failure, and its error replaces the I/O error that closing outer caused.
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
  if (RAND_bytes(nonce, sizeof nonce) != 1) return done(protocolError("no random source"));
  std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET " + location.requestTarget() + " HTTP/1.1\r\n";
  req += "Host: " + location.hostHeader() + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Origin: " + lower(origin) + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n\r\n";
  if (auto w = writeString(*outer, req); !w) return done(w.error());

  // The response header, then whatever frame bytes came with it.
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (ws->rbuf_.full()) return done(protocolError("response header too long"));
    if (auto e = ws->rbuf_.fill(*outer)) return done(e);
    auto have = ws->rbuf_.data();
    // Searches from the start after each fill, so a blank line split between two reads is still
    // found.
    end = std::string_view(reinterpret_cast<const char*>(have.data()), have.size()).find("\r\n\r\n");
    if (have.size() > kMaxResponseHeader && end == std::string::npos)
      return done(protocolError("response header too long"));
  }
  std::string head(reinterpret_cast<const char*>(ws->rbuf_.data().data()), end);
  // Takes only the header and its blank line; anything after it is the first frame and stays for
  // read().
  ws->rbuf_.consume(end + 4);

  size_t eol = head.find("\r\n");
  std::string status = head.substr(0, eol);
  if (status.rfind("HTTP/1.1 101", 0) != 0) return done(protocolError("bad status " + quoted(status)));
  std::string upgrade, connection, accept;
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The last header line has no CRLF left, because head was cut before the blank line.
    if (next == std::string::npos) next = head.size();
    std::string_view line(head.data() + pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (name == "upgrade") upgrade = value;
      if (name == "connection") connection = value;
      if (name == "sec-websocket-accept") accept = value;
    }
    pos = next + 2;
  }
  if (lower(upgrade) != "websocket" || !hasToken(connection, "upgrade"))
    return done(protocolError("bad upgrade response"));
  if (accept != websocketAccept(key)) return done(protocolError("mismatch challenge/response"));
  return done(Error());
}

Result<size_t> WsConn::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard lk(readMu_);
  // A loop, because control frames and empty data frames give the caller no bytes, and returning 0
  // for them would look like progress without data.
  while (remaining_ == 0) {
    if (eof_) return fail(ErrEOF);
    uint8_t h[2];
    if (rbuf_.empty()) {
      // A clean end between frames is the end of the stream.
      if (auto e = rbuf_.fill(*outer_)) return fail(e);
    }
    if (auto e = rbuf_.readExact(*outer_, h, 2)) return fail(e);
    bool fin = h[0] & 0x80;
    uint8_t op = h[0] & 0x0f;
    if (h[0] & 0x70) return fail(protocolError("reserved bits set"));
    masked_ = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    // 126 and 127 announce a longer big-endian length: 126 followed by 01 00 means 256 bytes.
    if (len == 126) {
      uint8_t e[2];
      if (auto err = rbuf_.readExact(*outer_, e, 2)) return fail(err);
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      uint8_t e[8];
      if (auto err = rbuf_.readExact(*outer_, e, 8)) return fail(err);
      len = 0;
      for (uint8_t b : e) len = (len << 8) | b;
      if (len >> 63) return fail(protocolError("frame length out of range"));
    }
    if (masked_) {
      if (auto err = rbuf_.readExact(*outer_, mask_, 4)) return fail(err);
    }
    maskPos_ = 0;
    if (op >= 8) {
      // The protocol's limit for control frames, which also guarantees that the payload fits p.
      if (len > 125 || !fin) return fail(protocolError("bad control frame"));
      uint8_t p[125];
      if (auto err = rbuf_.readExact(*outer_, p, static_cast<size_t>(len))) return fail(err);
      if (masked_)
        websocketMask(std::span<uint8_t>(p, static_cast<size_t>(len)), mask_, 0);
      if (op == kOpClose) {
        // Set before the reply so that later reads report the end whatever happens to it. The
        // reply echoes at most the two status bytes.
        eof_ = true;
        (void)writeFrame(kOpClose, std::span<const uint8_t>(p, std::min<size_t>(len, 2)));
        return fail(ErrEOF);
      }
      if (op == kOpPing) {
        if (auto err = writeFrame(kOpPong, std::span<const uint8_t>(p, static_cast<size_t>(len)))) return fail(err);
      } else if (op != kOpPong) {
        return fail(protocolError("unknown control opcode"));
      }
      continue;
    }
    if (op != kOpCont && op != kOpText && op != kOpBinary) return fail(protocolError("unknown opcode"));
    remaining_ = len;
  }
  // Never reaches past the current frame, so the next header is left for the loop above. The
  // minimum is taken in 64 bits, before narrowing.
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  size_t got;
  // Bytes read ahead come first in the stream. Once they are used up, payload goes straight into
  // the caller's buffer without a copy.
  if (!rbuf_.empty()) {
    got = rbuf_.take(buf.subspan(0, want));
  } else {
    auto n = outer_->read(buf.subspan(0, want));
    // The stream ending inside a payload is a truncation and must not pass for a normal end.
    if (!n) return fail(n.error().is(ErrEOF) ? Error(ErrUnexpectedEOF) : n.error());
    got = *n;
  }
  if (masked_)
    websocketMask(buf.subspan(0, got), mask_, maskPos_);
  // Keeps the mask aligned over partial reads: after 6 bytes of a 10-byte payload, the next read
  // starts with key byte 6 % 4 = 2.
  maskPos_ += got;
  remaining_ -= got;
  return got;
}

void websocketMask(std::span<uint8_t> data, const uint8_t key[4], uint64_t offset) {
  uint8_t k[8];
  // Rotates the key to the offset, so offset 6 gives key bytes 2, 3, 0, 1 and the same again.
  // Loading key and data alike with memcpy makes the result independent of byte order and
  // alignment.
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  // Eight bytes at a time: the key repeats every four.
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= k8;
    std::memcpy(data.data() + i, &v, 8);
  }
  // i is a multiple of eight here, so k carries on at the right byte.
  for (; i < data.size(); ++i) data[i] ^= k[i % 4];
}

Error WsConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::lock_guard lk(writeMu_);
  return writeFrameLocked(opcode, payload);
}

Error WsConn::writeFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  if (opcode == kOpClose) {
    // Both the reply in read() and close() may send a close frame; the second one is a silent
    // success.
    if (closeSent_) return {};
    closeSent_ = true;
  }
  uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) return protocolError("no random source");
  wbuf_.clear();
  // The top bit marks a final fragment: every frame is a complete message.
  wbuf_.push_back(static_cast<uint8_t>(0x80 | opcode));
  size_t n = payload.size();
  // Uses the shortest length form; 300 bytes (0x012c) give fe 01 2c, the top bit of fe saying that
  // a mask follows.
  if (n < 126) {
    wbuf_.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    wbuf_.push_back(0x80 | 126);
    wbuf_.push_back(static_cast<uint8_t>(n >> 8));
    wbuf_.push_back(static_cast<uint8_t>(n));
  } else {
    wbuf_.push_back(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) wbuf_.push_back(static_cast<uint8_t>(uint64_t{n} >> s));
  }
  wbuf_.insert(wbuf_.end(), key, key + 4);
  size_t at = wbuf_.size();
  // The payload is masked in this copy because the caller's bytes are const. Header and payload
  // then leave in one write.
  wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
  websocketMask(std::span<uint8_t>(wbuf_.data() + at, n), key, 0);
  if (auto w = outer_->write(wbuf_); !w) return w.error();
  return {};
}

Result<size_t> WsConn::write(std::span<const uint8_t> buf) {
  if (auto e = writeFrame(kOpText, buf)) return fail(e);
  // Counts the caller's bytes, not the header and mask added around them.
  return buf.size();
}

Error WsConn::close() {
  {
    // A writer stuck on a full stream holds the lock: closing must not wait
    // for it, so the close frame is then left out.
    std::unique_lock lk(writeMu_, std::try_to_lock);
    if (lk.owns_lock() && !closeSent_) {
      static constexpr uint8_t kNormalClosure[2] = {0x03, 0xe8};  // 1000
      // Set only while writeMu_ is held, so it cannot shorten the deadline of a write under way.
      outer_->setWriteDeadline(std::chrono::steady_clock::now() + 1s);
      (void)writeFrameLocked(kOpClose, kNormalClosure);
    }
  }
  // Runs whether or not the close frame went out, and only its error reaches the caller.
  return outer_->close();
}

}  // namespace qv::tunnel
