// buildErrorCause on arbitrary bytes: errors only; what parses builds, and
// rebuilding from those bytes gives the same bytes.
#include <cstdint>
#include <cstdlib>

#include "sctp/packet/codec.hpp"

using namespace qv::sctp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SharedBytes bytes(Bytes(data, data + size));
  auto c = buildErrorCause(bytes);
  if (!c) return 0;
  (void)(*c)->String();
  if ((*c)->length() < 4 || (*c)->length() > bytes.size()) abort();
  auto b1 = (*c)->marshal();
  if (!b1) abort();
  auto d = buildErrorCause(SharedBytes(*b1));
  if (!d) abort();
  auto b2 = (*d)->marshal();
  if (!b2 || *b2 != *b1) abort();
  return 0;
}
