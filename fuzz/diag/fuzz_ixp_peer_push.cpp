// The IX peer list push ("/update-ix-ip-list") through updateKnownIXPPeers,
// plain and gzipped: see push_fuzz.hpp for the modes and the properties.
#include <cstdint>

#include "control/globals.hpp"
#include "diag/ixp.hpp"
#include "push_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::fuzzPush(qv::knownIXPPeers, qv::diag::updateKnownIXPPeers, data, size);
}
