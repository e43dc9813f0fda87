// Feeds arbitrary packet sequences into an established association under the
// manual clock. The input is a series of records:
//   flags (1 byte), length (2 bytes, big-endian), then that many bytes.
// Flag bit 0 stamps the association's verification tag on the packet and
// bit 1 a correct checksum, so that most inputs get past validation and
// reach the chunk handlers; bits 2-4 advance the clock (0-7 x 100 ms), and
// bit 5 makes the application write a message. Whatever arrives, the
// association must not crash, and a final transfer must not hang the driver.
#include <cstddef>
#include <cstdint>

#include "sctp/packet/crc32c.hpp"
#include "sctp/common/util.hpp"
#include "sim_pair.hpp"

using namespace qv;
using namespace qv::sctp;
using namespace qv::sctp::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SimPair s({.seed = 5, .logLevel = LogLevel::Error, .clientRecvBuf = 100000, .serverRecvBuf = 100000});
  uint32_t clientTag = 0;
  s.net.tap = [&](int from, const Bytes& b) {
    if (from == 1 && b.size() >= 8) clientTag = getU32(b.data() + 4);
  };
  s.start();
  s.runUntil([&] { return s.bothEstablished(); }, std::chrono::seconds(5));
  auto st = s.client->OpenStream(0, PayloadTypeWebRTCString);
  auto peer = s.server->OpenStream(0, PayloadTypeWebRTCString);
  // Traffic both ways so there is data in flight and in the queues.
  (void)(*st)->Write(Bytes(3000, 1));
  (void)(*peer)->Write(Bytes(3000, 2));
  s.runUntil([] { return false; }, std::chrono::milliseconds(50));

  size_t off = 0;
  int records = 0;
  while (off + 3 <= size && records++ < 64) {
    uint8_t flags = data[off];
    size_t len = (size_t(data[off + 1]) << 8) | data[off + 2];
    off += 3;
    len = std::min(len, size - off);
    Bytes pkt(data + off, data + off + len);
    off += len;
    if ((flags & 1) && pkt.size() >= 8) {
      pkt[4] = uint8_t(clientTag >> 24);
      pkt[5] = uint8_t(clientTag >> 16);
      pkt[6] = uint8_t(clientTag >> 8);
      pkt[7] = uint8_t(clientTag);
    }
    if ((flags & 2) && pkt.size() >= 12) {
      uint32_t c = generatePacketChecksum(pkt);
      pkt[8] = uint8_t(c);
      pkt[9] = uint8_t(c >> 8);
      pkt[10] = uint8_t(c >> 16);
      pkt[11] = uint8_t(c >> 24);
    }
    s.client->feedInbound(pkt);
    if (flags & 0x20) (void)(*st)->Write(Bytes(1 + flags, 3));
    s.pump();
    int steps = (flags >> 2) & 7;
    if (steps) s.runUntil([] { return false; }, std::chrono::milliseconds(100 * steps));
    if (s.client->readLoopEnded()) break;
  }
  // Drain what is readable on both sides; the driver keeps running.
  Bytes buf(70000);
  for (auto& x : {*st, *peer})
    while (x->readReady()) {
      if (!x->Read(buf)) break;
    }
  s.runUntil([] { return false; }, std::chrono::seconds(2));
  return 0;
}
