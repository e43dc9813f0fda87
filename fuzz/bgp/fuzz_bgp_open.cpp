// CraftOpenMessage with arbitrary lists: either refused, or written with
// lengths that tell the truth.
#include <cstdint>
#include <cstdlib>

#include "bgp/bgp_open.hpp"

using namespace qv::bgp;

// Turns nine leading bytes (ASN, hold time, refresh bit, two list counts) and the bytes after them
// into an OPEN message, then checks the lengths written out. A refusal ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint32_t asn = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  uint16_t hold = uint16_t(data[4] << 8 | data[5]);
  bool refresh = data[6] & 1;
  size_t nMP = data[7], nAP = data[8];
  const uint8_t* p = data + 9;
  size_t left = size - 9;
  // Yields zeros once the input is used up, so a count of 255 still fills its list.
  auto next = [&]() -> uint8_t {
    if (left == 0) return 0;
    --left;
    return *p++;
  };
  std::vector<BGPCapability_MP> mp;
  for (size_t i = 0; i < nMP; ++i) mp.emplace_back(uint16_t(next() << 8 | next()), next());
  std::vector<AddPath> ap;
  for (size_t i = 0; i < nAP; ++i) ap.push_back(AddPath{uint16_t(next() << 8 | next()), next(), next()});
  std::vector<uint8_t> id(p, p + left);

  auto m = CraftOpenMessage(asn, hold, id, mp, refresh, ap);
  if (!m) return 0;
  qv::Bytes out;
  if (m->Write(out)) std::abort();  // crafted messages always fit
  if (out.size() < 29 || out.size() != (size_t(out[16]) << 8 | out[17])) std::abort();
  if (out.size() != 29 + size_t(out[28])) std::abort();
  // One parameter must fill the whole block: if out[28] is 8, its type and length bytes take 2 and
  // out[30] must be 6.
  if (out[28] != 0 && out[30] + 2 != out[28]) std::abort();
  (void)m->Parameters[0].String();
  return 0;
}
