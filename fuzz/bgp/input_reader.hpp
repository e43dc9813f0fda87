// Bytes taken from the front of a fuzz input; zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::fuzz {

struct InputReader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
};

}  // namespace qv::fuzz
