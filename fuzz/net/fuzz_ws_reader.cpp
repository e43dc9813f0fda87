// The websocket frame reader (WsConn's read side) fed a peer's byte stream
// in pieces of a size the input picks, in either role, through read() or
// readMessage(). A reference walk over the same bytes with the header codec
// says what must come out: the unmasked payload bytes of the data frames in
// order (read), or the whole messages up to the limit (readMessage); pings
// answered with pongs of the same payload and a close frame echoed with
// its status; then the end the stream deserves (EOF after a close frame or
// between messages, unexpected EOF inside a frame or a fragmented message,
// a websocket error for a broken frame or an overlong message).
//
// Input: flags (bit 0 client role, bit 1 readMessage), piece size, read
// size / message limit, how many leading bytes come as already buffered
// (as after a handshake), then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/conn.hpp"
#include "net/websocket.hpp"

using namespace qv;
using namespace qv::net;

namespace {

[[noreturn]] void bad() { std::abort(); }

// Hands out the input in pieces of at most `piece` bytes, then EOF; keeps
// what is written.
class ScriptedConn final : public Conn {
 public:
  ScriptedConn(std::span<const uint8_t> in, size_t piece) : in_(in), piece_(piece) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (in_.empty()) return fail(ErrEOF);
    const size_t n = std::min({buf.size(), piece_, in_.size()});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return n;
  }
  Result<size_t> write(std::span<const uint8_t> buf) override {
    written.insert(written.end(), buf.begin(), buf.end());
    return buf.size();
  }
  Error close() override { return {}; }
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return {}; }
  Addr remoteAddr() const override { return {}; }

  std::vector<uint8_t> written;

 private:
  std::span<const uint8_t> in_;
  size_t piece_;
};

using Frames = std::vector<std::pair<WsOpcode, std::string>>;

struct Expect {
  std::string stream;
  std::vector<std::string> messages;
  Frames writes;
  const ErrorKind* end = nullptr;
};

std::string unmasked(std::span<const uint8_t> p, const WsFrameHeader& h) {
  std::vector<uint8_t> v(p.begin(), p.end());
  if (h.masked) websocketMask(v, h.maskKey, 0);
  return std::string(v.begin(), v.end());
}

// The reference walk. `limit`: readMessage's limit, or none for read().
Expect walk(std::span<const uint8_t> in, std::optional<size_t> limit) {
  Expect x;
  size_t pos = 0;
  bool inMsg = false;
  std::string cur;
  for (;;) {
    if (pos == in.size()) {
      x.end = inMsg ? &ErrUnexpectedEOF : &ErrEOF;
      return x;
    }
    auto d = decodeFrameHeader(in.subspan(pos));
    if (!d) {
      x.end = &ErrWebsocket;
      return x;
    }
    if (d->consumed == 0) {
      x.end = &ErrUnexpectedEOF;
      return x;
    }
    pos += d->consumed;
    const WsFrameHeader& h = d->header;
    const size_t avail = in.size() - pos;
    if (h.isControl()) {
      if (avail < h.length) {
        x.end = &ErrUnexpectedEOF;
        return x;
      }
      std::string p = unmasked(in.subspan(pos, h.length), h);
      pos += h.length;
      if (h.opcode == WsOpcode::Close) {
        x.writes.emplace_back(WsOpcode::Close, p.size() >= 2 ? p.substr(0, 2) : std::string());
        x.end = &ErrEOF;
        return x;
      }
      if (h.opcode == WsOpcode::Ping) x.writes.emplace_back(WsOpcode::Pong, p);
      continue;
    }
    if ((h.opcode == WsOpcode::Continuation) != inMsg) {
      x.end = &ErrWebsocket;
      return x;
    }
    inMsg = !h.fin;
    if (limit && h.length > 0 && cur.size() + h.length > *limit) {
      x.end = &ErrWebsocket;
      return x;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, h.length));
    std::string p = unmasked(in.subspan(pos, take), h);
    x.stream += p;
    cur += p;
    if (take < h.length) {
      x.end = &ErrUnexpectedEOF;
      return x;
    }
    pos += take;
    if (h.fin) {
      x.messages.push_back(std::move(cur));
      cur.clear();
    }
  }
}

// The frames the reader wrote back, unmasked.
Frames writtenFrames(std::span<const uint8_t> out, bool masked) {
  Frames f;
  while (!out.empty()) {
    auto d = decodeFrameHeader(out);
    if (!d || d->consumed == 0 || d->header.masked != masked || !d->header.fin) bad();
    out = out.subspan(d->consumed);
    if (out.size() < d->header.length) bad();
    f.emplace_back(d->header.opcode, unmasked(out.first(d->header.length), d->header));
    out = out.subspan(d->header.length);
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool client = data[0] & 1;
  const bool messages = data[0] & 2;
  const size_t piece = size_t{data[1]} + 1;
  const size_t readSize = size_t{data[2]} * 17 + 1;
  const size_t limit = size_t{data[2]} * 8;
  std::span<const uint8_t> in(data + 4, size - 4);
  const size_t buffered = std::min<size_t>(data[3], in.size());

  auto conn = std::make_shared<ScriptedConn>(in.subspan(buffered), piece);
  WsConn ws(conn, client ? WsRole::Client : WsRole::Server, WsOpcode::Binary,
            std::string_view(reinterpret_cast<const char*>(in.data()), buffered));

  const Expect x = walk(in, messages ? std::optional<size_t>(limit) : std::nullopt);
  Error end;
  // Every successful call takes at least one byte or one frame header.
  size_t calls = 0;
  if (!messages) {
    std::string got;
    std::vector<uint8_t> buf(readSize);
    for (;; ++calls) {
      if (calls > in.size() + 1) bad();
      auto n = ws.read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      if (*n == 0 || *n > buf.size()) bad();
      got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    if (got != x.stream) bad();
  } else {
    std::vector<std::string> got;
    for (;; ++calls) {
      if (calls > in.size() + 1) bad();
      auto m = ws.readMessage(limit);
      if (!m) {
        end = m.error();
        break;
      }
      if (m->size() > limit) bad();
      got.push_back(std::move(*m));
    }
    if (got != x.messages) bad();
  }
  if (!end.is(*x.end)) bad();
  if (writtenFrames(conn->written, client) != x.writes) bad();
  return 0;
}
