// Round-trip time estimate and retransmission timeout (RFC 4960 6.3.1).
// Part of the I/O-free core: it holds no lock, the caller serialises.
#pragma once

#include "sctp/common/types.hpp"

namespace qv::sctp {

inline constexpr Millis kDefaultRTOMax{60000.0};
inline constexpr Millis kRTOInitial{1000.0};
inline constexpr Millis kRTOMin{1000.0};

class rtoManager {
 public:
  // rtoMax of zero means the default of 60 s.
  explicit rtoManager(Millis rtoMax);
  // Feeds one RTT sample and returns the new smoothed RTT.
  Millis setNewRTT(Millis rtt);
  Millis getRTO() const { return rto_; }
  Millis getSRTT() const { return srtt_; }

 private:
  Millis srtt_{0};
  Millis rttvar_{0};
  Millis rto_ = kRTOInitial;
  Millis rtoMax_;
};

}  // namespace qv::sctp
