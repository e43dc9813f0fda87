// Feeds arbitrary bytes, in pieces of a size the input picks, to the backend
// frame reader. Properties: every frame it yields re-encodes to exactly the
// bytes it consumed, in order; it never holds more than its fixed buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t{data[0]} * 37 + 1;
  data++;
  size--;
  qv::tunnel::FrameReader fr;
  std::vector<uint8_t> reencoded;
  size_t fed = 0;
  for (;;) {
    while (auto p = fr.next()) {
      if (p->size() > qv::tunnel::kMaxFramePayload) std::abort();
      qv::tunnel::classifyFrame(*p);
      qv::tunnel::appendFrame(reencoded, *p);
    }
    if (fed == size) break;
    auto sp = fr.space();
    if (sp.empty()) std::abort();
    size_t n = std::min({step, sp.size(), size - fed});
    std::copy_n(data + fed, n, sp.begin());
    fr.commit(n);
    fed += n;
  }
  if (fr.buffered() > 2 * (qv::tunnel::kFrameHeader + qv::tunnel::kMaxFramePayload)) std::abort();
  // What was consumed is the input minus what is still buffered.
  if (reencoded.size() + fr.buffered() != size) std::abort();
  for (size_t i = 0; i < reencoded.size(); ++i)
    if (reencoded[i] != data[i]) std::abort();
  return 0;
}
