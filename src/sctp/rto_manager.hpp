// Round-trip time estimate and retransmission timeout (RFC 4960 6.3.1).
#pragma once

#include <mutex>

namespace qv::sctp {

// Default upper bound of the retransmission timeout, in milliseconds.
inline constexpr double kDefaultRTOMax = 60000.0;
inline constexpr double kRTOInitial = 1000.0;
inline constexpr double kRTOMin = 1000.0;

class rtoManager {
 public:
  // rtoMax of 0 means the default of 60 s.
  explicit rtoManager(double rtoMax);
  // Feeds one RTT sample (ms) and returns the new smoothed RTT.
  double setNewRTT(double rtt);
  double getRTO() const;
  double getSRTT() const;

 private:
  mutable std::mutex mu_;
  double srtt_ = 0;
  double rttvar_ = 0;
  double rto_ = kRTOInitial;
  bool noUpdate_ = false;  // kept for parity with RFC-style managers; never set here
  double rtoMax_;
};

}  // namespace qv::sctp
