// buildParam and parseParamType on arbitrary bytes. Input: the parameter
// type to build (2 bytes), then the bytes handed to buildParam. What parses
// builds, and rebuilding from those bytes gives the same bytes.
#include <cstdint>
#include <cstdlib>

#include "sctp/packet/codec.hpp"

using namespace qv::sctp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto t = static_cast<paramType>(uint16_t(data[0] << 8 | data[1]));
  const SharedBytes bytes(Bytes(data + 2, data + size));
  (void)parseParamType(bytes.span());
  auto p = buildParam(t, bytes);
  if (!p) return 0;
  (void)(*p)->String();
  if ((*p)->length() < 4 || size_t((*p)->length()) > bytes.size()) abort();
  auto b1 = (*p)->marshal();
  if (!b1) abort();
  auto q = buildParam(t, SharedBytes(*b1));
  if (!q) abort();
  auto b2 = (*q)->marshal();
  if (!b2 || *b2 != *b1) abort();
  return 0;
}
