/*
 * Checks WebSocket code at three levels: pure functions for masking, the accept value and frame
 * headers; WsConn over a Unix socket pair; and the upgrade handshake, against an HTTP server on
 * loopback and a scripted peer. In the connection tests a WsConn faces either a second WsConn or
 * frames built and parsed by writeRawFrame and readRawFrame. Those two helpers rest on the same
 * encodeFrameHeader, decodeFrameHeader and websocketMask that the first group tests, so when many
 * tests fail together, start with the early ones. Transfers that can outgrow the socket buffer put
 * the writer on its own thread while the test drains the far end.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/tcp.hpp"
#include "net/http_server.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// Borrows the bytes of the string without copying, so the string must outlive the span. The
// callers pass literals or strings that live until the write has finished.
std::span<const uint8_t> view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The offset says how far into the payload the data starts, and so which key byte comes first:
// offset 5 starts at key[1], as does 1229. The lengths sit on both sides of 8 and 16, where an
// implementation that works in wider words has to switch to its tail handling.
TEST(WebsocketMask, MatchesTheBytewiseRuleAtEveryOffsetAndLength) {
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (uint64_t offset : {0u, 1u, 2u, 3u, 5u, 1229u}) {
    for (size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 1200u}) {
      std::vector<uint8_t> data(len), want(len);
      // The cast wraps modulo 256, for example i = 9 gives 286, stored as 30.
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
      for (size_t i = 0; i < len; ++i) want[i] = data[i] ^ key[(offset + i) % 4];
      websocketMask(data, key, offset);
      EXPECT_EQ(data, want) << "offset " << offset << " length " << len;
      // The same operation unmasks.
      websocketMask(data, key, offset);
      // The plaintext is recomputed from its formula, so no copy of it is needed after the
      // in-place masking.
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 31 + 7));
    }
  }
  // "Hello" masked with the key of RFC 6455 section 5.7.
  const uint8_t rfcKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  // Five bytes take the key past its end: 'H' 0x48 ^ 0x37 = 0x7f, and the last 'o' 0x6f is again
  // combined with 0x37, giving 0x58.
  std::vector<uint8_t> hello{'H', 'e', 'l', 'l', 'o'};
  websocketMask(hello, rfcKey, 0);
  EXPECT_EQ(hello, (std::vector<uint8_t>{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WebsocketAccept, MatchesTheExampleOfTheRFC) {
  EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// One frame header on the wire and what it decodes to.
struct HeaderCase {
  const char* name;
  // Holds header bytes without a payload, even where the length is not zero: decoding a header
  // must not depend on the payload having arrived.
  Bytes wire;
  // Expected when decoded (ignored when `error` or `incomplete`).
  bool fin;
  WsOpcode opcode;
  bool masked;
  uint64_t length;
  // Set when the bytes are a valid start of a header but too few; decoding then succeeds with
  // consumed == 0.
  bool incomplete = false;
  // Null for rows that must decode. The text leaves out the "websocket: " prefix, which the test
  // adds before comparing.
  const char* error = nullptr;  // the detail of the ErrWebsocket failure
};

// In 0x82 0x7e 0x01 0x00 the first byte is the fin bit plus opcode 2, 0x7e (126) announces a
// 16-bit length, and 0x0100 is 256. Some malformed rows are also cut short, such as the lone 0x91
// or the close frame 0x88 0x7f: these must be reported as errors at once, not as incomplete. Rows
// that decode must use the shortest length form, or the re-encoding check in the test below fails.
const HeaderCase kHeaders[] = {
    {"7-bit text", {0x81, 0x05}, true, WsOpcode::Text, false, 5},
    {"empty binary", {0x82, 0x00}, true, WsOpcode::Binary, false, 0},
    {"first fragment", {0x01, 0x03}, false, WsOpcode::Text, false, 3},
    {"last fragment", {0x80, 0x7d}, true, WsOpcode::Continuation, false, 125},
    {"16-bit length", {0x82, 0x7e, 0x01, 0x00}, true, WsOpcode::Binary, false, 256},
    {"16-bit largest", {0x82, 0x7e, 0xff, 0xff}, true, WsOpcode::Binary, false, 65535},
    {"64-bit length", {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}, true, WsOpcode::Binary, false, 65536},
    {"64-bit largest", {0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, WsOpcode::Binary, false,
     0x7fffffffffffffffULL},
    {"masked text", {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}, true, WsOpcode::Text, true, 5},
    {"masked 16-bit", {0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4}, true, WsOpcode::Binary, true, 256},
    {"masked 64-bit", {0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, true, WsOpcode::Binary, true, 1ULL << 32},
    {"close", {0x88, 0x02}, true, WsOpcode::Close, false, 2},
    {"largest ping", {0x89, 0x7d}, true, WsOpcode::Ping, false, 125},
    {"pong", {0x8a, 0x80, 9, 9, 9, 9}, true, WsOpcode::Pong, true, 0},
    {"one byte", {0x81}, {}, {}, {}, {}, true},
    {"16-bit length cut", {0x82, 0x7e, 0x01}, {}, {}, {}, {}, true},
    {"64-bit length cut", {0x82, 0x7f, 0, 0, 0}, {}, {}, {}, {}, true},
    {"mask key cut", {0x81, 0x85, 0x37, 0xfa}, {}, {}, {}, {}, true},
    {"RSV1", {0xc1, 0x05}, {}, {}, {}, {}, false, "reserved bits set"},
    {"RSV2", {0xa2, 0x05}, {}, {}, {}, {}, false, "reserved bits set"},
    {"RSV3 alone", {0x91}, {}, {}, {}, {}, false, "reserved bits set"},
    {"opcode 3", {0x83, 0x00}, {}, {}, {}, {}, false, "unknown opcode 3"},
    {"opcode 11", {0x8b, 0x00}, {}, {}, {}, {}, false, "unknown opcode 11"},
    {"ping of 126 bytes", {0x89, 0x7e, 0x00, 0x7e}, {}, {}, {}, {}, false, "control frame too long"},
    {"close of 64-bit length", {0x88, 0x7f}, {}, {}, {}, {}, false, "control frame too long"},
    {"fragmented ping", {0x09, 0x00}, {}, {}, {}, {}, false, "fragmented control frame"},
    {"fragmented close", {0x08, 0x02}, {}, {}, {}, {}, false, "fragmented control frame"},
    {"top bit of 64-bit length", {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, {}, {}, {}, {}, false,
     "frame length out of range"},
};

TEST(WebsocketFrameHeader, DecodesTheTable) {
  for (const auto& c : kHeaders) {
    SCOPED_TRACE(c.name);
    auto d = decodeFrameHeader(c.wire);
    if (c.error) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().is(ErrWebsocket));
      EXPECT_EQ(d.error().message(), std::string("websocket: ") + c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    // Too few bytes is a success with nothing consumed, not an error. Callers such as readRawFrame
    // depend on that to know they should fetch more and try again.
    if (c.incomplete) {
      EXPECT_EQ(d->consumed, 0u);
      continue;
    }
    EXPECT_EQ(d->consumed, c.wire.size());
    EXPECT_EQ(d->header.fin, c.fin);
    EXPECT_EQ(d->header.opcode, c.opcode);
    EXPECT_EQ(d->header.masked, c.masked);
    EXPECT_EQ(d->header.length, c.length);
    // Bytes after the header are not part of it.
    Bytes more = c.wire;
    more.push_back(0xee);
    auto again = decodeFrameHeader(more);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->consumed, c.wire.size());
    // Well-formed headers come back byte for byte (they use the shortest
    // length form).
    uint8_t out[kWsMaxFrameHeader];
    size_t n = encodeFrameHeader(d->header, out);
    // HeaderCase has no column for the mask key, so for masked rows this comparison is also what
    // proves the key was decoded.
    EXPECT_EQ(Bytes(out, out + n), c.wire);
  }
}

// The size is 2 bytes, plus 0, 2 or 8 for the extended length, plus 4 for the key when masked;
// 65536 masked gives 2 + 8 + 4 = 14. Lengths 125/126 and 65535/65536 are the two sides of the
// switches between forms.
TEST(WebsocketFrameHeader, EncodesTheShortestLengthForm) {
  struct Case {
    uint64_t length;
    bool masked;
    size_t size;
  };
  for (Case c : {Case{0, false, 2}, Case{125, false, 2}, Case{126, false, 4}, Case{65535, false, 4},
                 Case{65536, false, 10}, Case{uint64_t{1} << 40, false, 10}, Case{0, true, 6}, Case{126, true, 8},
                 Case{65536, true, 14}}) {
    WsFrameHeader h;
    h.opcode = WsOpcode::Text;
    h.length = c.length;
    h.masked = c.masked;
    const uint8_t key[4] = {1, 2, 3, 4};
    // The key is filled in for unmasked cases too, so their expected sizes show that it stays off
    // the wire when masked is false.
    std::memcpy(h.maskKey, key, 4);
    uint8_t out[kWsMaxFrameHeader];
    ASSERT_EQ(encodeFrameHeader(h, out), c.size) << c.length;
    // The span ends at the size the encoder reported, so the decoder cannot lean on leftover bytes
    // of the array.
    auto d = decodeFrameHeader(std::span<const uint8_t>(out, c.size));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->consumed, c.size);
    EXPECT_EQ(d->header.length, c.length);
    EXPECT_EQ(d->header.masked, c.masked);
    if (c.masked) {
      EXPECT_EQ(0, std::memcmp(d->header.maskKey, key, 4));
    }
  }
}

// Two ends of a Unix socket pair: the connection under test on one, raw
// frames on the other.
struct SocketPair {
  ConnPtr a, b;
  SocketPair() {
    int fds[2];
    // Throws because the fatal gtest assertions cannot be used in a constructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = std::make_shared<SocketConn>(fds[0], "unix");
    b = std::make_shared<SocketConn>(fds[1], "unix");
    // Bounds the blocking calls on both ends, so a missing frame ends in a failed read and not in
    // a hung test run. CloseDoesNotWaitForAStuckWriter lifts the write side of this on purpose.
    a->setDeadline(std::chrono::steady_clock::now() + 30s);
    b->setDeadline(std::chrono::steady_clock::now() + 30s);
  }
};

// A frame as read raw from the wire, unmasked.
struct RawFrame {
  // Kept as decoded: masked still tells how the frame travelled, although payload has already been
  // unmasked.
  WsFrameHeader h;
  std::string payload;
};

// Retries the decoder after each byte until it reports a consumed header, then reads exactly the
// payload. The first try runs on an empty buffer, which has to count as incomplete. A guard of 100
// is ample, as the longest header takes 14 bytes. Failures are thrown, since the function has a
// result to return and cannot use ASSERT.
RawFrame readRawFrame(Conn& c) {
  Bytes buf;
  for (int guard = 0; guard < 100; ++guard) {
    auto d = decodeFrameHeader(buf);
    if (!d) throw std::runtime_error(d.error().message());
    if (d->consumed > 0) {
      RawFrame f{d->header, std::string(static_cast<size_t>(d->header.length), '\0')};
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(d->consumed));
      size_t have = std::min(buf.size(), f.payload.size());
      std::memcpy(f.payload.data(), buf.data(), have);
      // readFull, writeAll and close yield an error that is false on success, whereas read, write
      // and readMessage yield a result that is true on success. The tests therefore mix
      // ASSERT_FALSE and ASSERT_TRUE for calls that went well.
      if (auto e = readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(f.payload.data()) + have,
                                                  f.payload.size() - have)))
        throw std::runtime_error(e.message());
      // Offset 0, because the whole payload is unmasked in one go and its first byte pairs with
      // the first key byte.
      if (f.h.masked) websocketMask(std::span<uint8_t>(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()),
                                    f.h.maskKey, 0);
      return f;
    }
    // One byte at a time, so nothing of the next frame is taken.
    uint8_t b;
    if (auto e = readFull(c, std::span<uint8_t>(&b, 1))) throw std::runtime_error(e.message());
    buf.push_back(b);
  }
  throw std::runtime_error("no frame");
}

// Sends one frame exactly as told, which lets a test produce sequences such as a stray
// continuation or an unfinished message. Masking is on by default because the raw end mostly plays
// the client.
void writeRawFrame(Conn& c, WsOpcode op, std::string_view payload, bool fin = true, bool masked = true) {
  WsFrameHeader h;
  h.fin = fin;
  h.opcode = op;
  h.masked = masked;
  h.length = payload.size();
  const uint8_t key[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  std::memcpy(h.maskKey, key, 4);
  uint8_t head[kWsMaxFrameHeader];
  Bytes f(head, head + encodeFrameHeader(h, head));
  // Marks where the payload begins, so that the masking below leaves the header alone.
  size_t at = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  if (masked) websocketMask(std::span<uint8_t>(f.data() + at, payload.size()), key, 0);
  // A fatal assertion leaves just this helper; the calling test is marked failed but carries on.
  ASSERT_FALSE(writeAll(c, f));
}

TEST(WebsocketConn, EachRoleMasksAsItMustAndUsesItsDataOpcode) {
  struct Case {
    WsRole role;
    WsOpcode op;
  };
  for (Case c : {Case{WsRole::Client, WsOpcode::Text}, Case{WsRole::Client, WsOpcode::Binary},
                 Case{WsRole::Server, WsOpcode::Text}, Case{WsRole::Server, WsOpcode::Binary}}) {
    SocketPair p;
    WsConn ws(p.a, c.role, c.op);
    // Covers the three length forms: 0 and 5 fit in 7 bits, 300 needs 16 bits, and the last two
    // need 64. The larger messages must still arrive as a single frame with fin set.
    for (size_t len : {0u, 5u, 300u, 70000u, 200000u}) {
      std::string msg(len, '\0');
      for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(i * 7 + len);
      // A write larger than the socket buffer blocks until the far end is read, so writing and
      // reading on one thread could deadlock.
      std::thread writer([&] { EXPECT_TRUE(ws.write(view(msg))); });
      RawFrame f = readRawFrame(*p.b);
      writer.join();
      EXPECT_TRUE(f.h.fin);
      EXPECT_EQ(f.h.opcode, c.op);
      EXPECT_EQ(f.h.masked, c.role == WsRole::Client) << len;
      EXPECT_EQ(f.payload, msg) << len;
    }
  }
}

TEST(WebsocketConn, ClientAndServerRoundTripFragmentsPingsAndClose) {
  SocketPair p;
  auto client = std::make_shared<WsConn>(p.a, WsRole::Client, WsOpcode::Text);
  auto server = std::make_shared<WsConn>(p.b, WsRole::Server, WsOpcode::Binary);

  // Whole messages both ways, large enough for every length form and for
  // writes in pieces.
  for (size_t len : {1u, 125u, 126u, 65535u, 65536u, 300000u}) {
    std::string msg(len, '\0');
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(i % 251);
    std::thread t([&] { EXPECT_TRUE(client->write(view(msg))); });
    auto got = server->readMessage(1 << 20);
    t.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, msg);

    std::thread u([&] { EXPECT_TRUE(server->write(view(msg))); });
    std::string back;
    std::vector<uint8_t> buf(1000);
    // read hands out the message as a byte stream in pieces of at most 1000 bytes, so 300000 bytes
    // take at least 300 rounds. The guard stops the loop if reads keep succeeding without
    // progress.
    for (int guard = 0; guard < 10000 && back.size() < len; ++guard) {
      auto n = client->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      back.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    u.join();
    EXPECT_EQ(back, msg);
  }
  // From here on the test speaks raw frames on p.a itself, so the client object must not be left
  // sharing that end. The pair still holds the connection.
  client.reset();

  // A fragmented message with a ping between its fragments, as a client
  // sends it raw: one message comes out and the ping is answered with its
  // own payload.
  writeRawFrame(*p.a, WsOpcode::Text, "frag", false);
  writeRawFrame(*p.a, WsOpcode::Ping, "are you there");
  writeRawFrame(*p.a, WsOpcode::Continuation, "men", false);
  writeRawFrame(*p.a, WsOpcode::Continuation, "ted", true);
  writeRawFrame(*p.a, WsOpcode::Binary, "", true);
  writeRawFrame(*p.a, WsOpcode::Binary, "next", true);
  // The six frames above are small enough to wait in the socket buffer, so no writer thread is
  // needed here.
  auto m = server->readMessage(100);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "fragmented");
  RawFrame pong = readRawFrame(*p.a);
  EXPECT_EQ(pong.h.opcode, WsOpcode::Pong);
  EXPECT_FALSE(pong.h.masked);
  EXPECT_EQ(pong.payload, "are you there");
  // An empty message is a message of its own.
  m = server->readMessage(100);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "");
  m = server->readMessage(100);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "next");

  // A close frame ends the stream and is answered with the same status.
  writeRawFrame(*p.a, WsOpcode::Close, std::string("\x03\xe9", 2) + "going away");
  uint8_t b[16];
  auto r = server->read(b);
  ASSERT_FALSE(r);
  // An orderly close shows up as ErrEOF, distinct from the ErrWebsocket that protocol faults give.
  EXPECT_TRUE(r.error().is(ErrEOF));
  RawFrame closeEcho = readRawFrame(*p.a);
  EXPECT_EQ(closeEcho.h.opcode, WsOpcode::Close);
  // Just the two status bytes come back, 0x03e9 = 1001; the reason text "going away" is dropped.
  EXPECT_EQ(closeEcho.payload, std::string("\x03\xe9", 2));
  // Nothing goes after a close frame.
  auto w = server->write(view("late"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrClosed));
}

// The answer to a close carries the peer's status, or none when the peer
// sent none or a body too short to hold one.
TEST(WebsocketConn, CloseAnswerEchoesAWholeStatusOrNone) {
  // Statuses are two bytes, high byte first: 0x03e8 is 1000 and 0x0fa0 is 4000. A single byte
  // cannot hold one, so it is answered with an empty body, like no body at all.
  const struct {
    std::string body, echo;
  } cases[] = {
      {"", ""},
      {std::string("\x03", 1), ""},
      {std::string("\x03\xe8", 2), std::string("\x03\xe8", 2)},
      {std::string("\x0f\xa0", 2) + "bye", std::string("\x0f\xa0", 2)},
  };
  for (const auto& c : cases) {
    // The body sizes 0, 1, 2 and 5 differ, so the size is enough to identify the failing case.
    SCOPED_TRACE(c.body.size());
    SocketPair p;
    auto server = std::make_shared<WsConn>(p.b, WsRole::Server, WsOpcode::Binary);
    writeRawFrame(*p.a, WsOpcode::Close, c.body);
    uint8_t b[16];
    auto r = server->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrEOF));
    RawFrame echo = readRawFrame(*p.a);
    EXPECT_EQ(echo.h.opcode, WsOpcode::Close);
    EXPECT_EQ(echo.payload, c.echo);
  }
}

TEST(WebsocketConn, CloseSendsStatus1000AndThePeerSeesTheEnd) {
  SocketPair p;
  auto client = std::make_shared<WsConn>(p.a, WsRole::Client, WsOpcode::Text);
  auto server = std::make_shared<WsConn>(p.b, WsRole::Server, WsOpcode::Text);
  // Runs on the same thread before the client reads anything, so close must succeed without
  // waiting for the peer's answer.
  ASSERT_FALSE(server->close());
  uint8_t b[16];
  auto r = client->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrEOF));

  // A second pair with a raw far end, to see the status bytes and the masking that a WsConn peer
  // would hide behind ErrEOF.
  SocketPair q;
  WsConn ws(q.a, WsRole::Client, WsOpcode::Text);
  ASSERT_FALSE(ws.close());
  RawFrame f = readRawFrame(*q.b);
  EXPECT_EQ(f.h.opcode, WsOpcode::Close);
  EXPECT_TRUE(f.h.masked);
  EXPECT_EQ(f.payload, std::string("\x03\xe8", 2));
}

TEST(WebsocketConn, ProtocolFaultsFailTheRead) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> send;
    const char* detail;
  };
  // The last row is a masked ping header announcing 0x0080 = 128 bytes, with neither key nor
  // payload after it: the length alone must fail the read. In the third row the first frame has
  // fin off, which leaves a message open when the next Text frame arrives.
  const Case cases[] = {
      {"reserved bits", [](Conn& c) { ASSERT_FALSE(writeAll(c, Bytes{0xc2, 0x00})); }, "reserved bits set"},
      {"continuation first", [](Conn& c) { writeRawFrame(c, WsOpcode::Continuation, "x"); },
       "continuation frame outside a message"},
      {"new message inside a fragmented one",
       [](Conn& c) {
         writeRawFrame(c, WsOpcode::Text, "a", false);
         writeRawFrame(c, WsOpcode::Text, "b");
       },
       "new message inside a fragmented one"},
      {"oversized ping", [](Conn& c) { ASSERT_FALSE(writeAll(c, Bytes{0x89, 0xfe, 0x00, 0x80})); },
       "control frame too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    WsConn ws(p.b, WsRole::Server, WsOpcode::Binary);
    c.send(*p.a);
    auto m = ws.readMessage(100);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrWebsocket));
    EXPECT_EQ(m.error().message(), std::string("websocket: ") + c.detail);
  }
}

// The limit covers the sum over the fragments: 5 and 3 bytes each fit within 7, but together they
// make 8.
TEST(WebsocketConn, ReadMessageRefusesMoreThanItsLimit) {
  SocketPair p;
  WsConn ws(p.b, WsRole::Server, WsOpcode::Binary);
  writeRawFrame(*p.a, WsOpcode::Binary, "12345", false);
  writeRawFrame(*p.a, WsOpcode::Continuation, "678", true);
  auto m = ws.readMessage(7);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrWebsocket));
}

TEST(WebsocketConn, CloseDoesNotWaitForAStuckWriter) {
  SocketPair p;
  auto ws = std::make_shared<WsConn>(p.a, WsRole::Client, WsOpcode::Text);
  // With the 30 s deadline still in place the blocked write could end by timing out, and the test
  // would no longer show that close is what releases it.
  p.a->setWriteDeadline(kNoDeadline);
  // Nobody reads the far end: the writer fills the socket and blocks.
  std::string big(64 << 20, 'x');
  std::thread writer([&] { EXPECT_FALSE(ws->write(view(big))); });
  // Let it get under way (bounded: it only has to hold the write lock).
  const int fd = static_cast<SocketConn&>(*p.a).fd();
  // SIOCOUTQ reports the bytes queued for sending, so a value above zero means the writer has
  // started. The wait is capped at 400 * 5 ms = 2 s and then goes on regardless.
  for (int i = 0; i < 400; ++i) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  // Must come before the join: the writer has no deadline and no reader, so closing is what makes
  // its write fail and lets the thread finish.
  EXPECT_FALSE(ws->close());
  writer.join();
}

TEST(WebsocketHandshake, ClientMeetsTheServerUpgrade) {
  // Port 0 lets the system choose a free port; the real address is read back from the listener
  // below.
  auto ln = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::shared_ptr<TCPListener> tcp(std::move(*ln));
  const std::string addr = tcp->addr().address;
  // Written by the handler on a server thread and read after the handshake has returned, which
  // needs the handler's response first.
  std::string seenOrigin;
  HTTPServer server([&](Request& req) {
    seenOrigin = req.headers.get("Origin");
    auto up = websocketUpgrade(req);
    if (!up) {
      Response r;
      r.status = 400;
      return r;
    }
    up->hijack = [](ConnPtr c, std::string buffered) {
      // Passes on the bytes the server had already read from the socket, which would otherwise be
      // missing from the start of the frame stream.
      WsConn ws(c, WsRole::Server, WsOpcode::Binary, buffered);
      // Echoes messages until the client closes.
      for (;;) {
        // Also fails when the client's close frame arrives, which is the normal way out of this
        // loop.
        auto m = ws.readMessage(1 << 20);
        if (!m) break;
        if (!ws.write(view(*m))) break;
      }
      (void)ws.close();
    };
    return *up;
  });
  // serve blocks, so it gets its own thread; server.close() at the end has to precede the join.
  std::thread serving([&] { (void)server.serve(tcpListener(tcp)); });

  auto c = dialTCP(addr, Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(c);
  (*c)->setDeadline(std::chrono::steady_clock::now() + 30s);
  auto url = parseURL("http://" + addr + "/echo?x=1");
  ASSERT_TRUE(url);
  // The origin is given in mixed case to check that the scheme and host reach the server in lower
  // case.
  auto ws = WsConn::clientHandshake(*c, *url, "HTTP://Example.ORG/", Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(seenOrigin, "http://example.org/");
  ASSERT_TRUE((*ws)->write(view("ping me back")));
  auto back = (*ws)->readMessage(100);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "ping me back");
  EXPECT_FALSE((*ws)->close());
  server.close();
  serving.join();
}

// Both headers are required, and the Upgrade value is matched without regard to case, as
// "WebSocket" here and "websocket" below.
TEST(WebsocketHandshake, UpgradeNeedsAKeyAndTheUpgradeHeader) {
  Request req;
  req.headers.set("Upgrade", "WebSocket");
  req.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto up = websocketUpgrade(req);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 101);
  EXPECT_EQ(up->headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  Request noKey;
  noKey.headers.set("Upgrade", "websocket");
  EXPECT_FALSE(websocketUpgrade(noKey));
  Request plain;
  plain.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(websocketUpgrade(plain));
}

// The scripted server returns the accept value of the sample key used in the tests above, which
// does not match the key the client generated for itself.
TEST(WebsocketHandshake, ClientRefusesAWrongAcceptValue) {
  SocketPair p;
  std::thread fake([&] {
    uint8_t buf[4096];
    std::string head;
    // Reads up to the blank line that ends the request head before answering. A failed read ends
    // the thread, so the join below still returns.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = p.b->read(buf);
      if (!n) return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)writeString(*p.b,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  });
  auto url = parseURL("http://blah/x");
  auto ws = WsConn::clientHandshake(p.a, *url, "http://blah/x", nullptr);
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // thread that is still joinable terminates the program.
  fake.join();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(ErrWebsocket));
  EXPECT_EQ(ws.error().message(), "websocket: mismatch challenge/response");
}

}  // namespace
}  // namespace qv::net
