// Packet parsing of arbitrary datagrams, with and without checksum
// verification: errors only, never a read outside the datagram; what parses
// survives a build/parse round trip.
#include <cstdint>

#include "roundtrip.hpp"

using namespace qv::sctp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size buffer, so any read past the datagram trips ASan.
  const SharedBytes raw(Bytes(data, data + size));
  for (bool doChecksum : {false, true}) {
    packet p;
    if (!p.unmarshal(doChecksum, raw)) fuzz::checkRoundTrip(p);
  }
  return 0;
}
