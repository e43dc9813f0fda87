// Packet parsing with a correct checksum stamped on the input, so every
// input reaches the chunk parsers (INIT and COOKIE ECHO included), with the
// checksum verified; what parses survives a build/parse round trip.
#include <cstdint>

#include "roundtrip.hpp"

using namespace qv::sctp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes d(data, data + size);
  if (d.size() >= packetHeaderSize) {
    const uint32_t sum = generatePacketChecksum(d);
    d[8] = uint8_t(sum);
    d[9] = uint8_t(sum >> 8);
    d[10] = uint8_t(sum >> 16);
    d[11] = uint8_t(sum >> 24);
  }
  packet p;
  if (!p.unmarshal(true, SharedBytes(std::move(d)))) fuzz::checkRoundTrip(p);
  return 0;
}
