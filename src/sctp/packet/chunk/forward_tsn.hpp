// FORWARD TSN (RFC 3758 section 3.2): moves the peer's cumulative TSN past
// abandoned chunks and names the last skipped SSN of each ordered stream.
#pragma once

#include <vector>

#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

inline constexpr size_t newCumulativeTSNLength = 4;
inline constexpr size_t forwardTSNStreamLength = 4;

struct chunkForwardTSNStream {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  friend bool operator==(const chunkForwardTSNStream&, const chunkForwardTSNStream&) = default;
};

class chunkForwardTSN final : public chunk {
 public:
  chunkForwardTSN() : chunk(ctForwardTSN) {}
  uint32_t newCumulativeTSN = 0;
  std::vector<chunkForwardTSNStream> streams;

  std::pair<bool, Error> check() const override { return {true, {}}; }
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  int valueLength() const override {
    return static_cast<int>(newCumulativeTSNLength + forwardTSNStreamLength * streams.size());
  }
  // "New Cumulative TSN: %d\n" then " - si=%d, ssn=%d\n" per stream.
  std::string String() const override;
};

}  // namespace qv::sctp
