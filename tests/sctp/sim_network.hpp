// A deterministic network simulator: an in-memory datagram link between two
// endpoints, driven by a ManualClock and a seeded random source. It can drop,
// duplicate, delay and reorder packets. The same seed and the same sequence
// of sends give the same deliveries, so a failing run replays exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.hpp"

namespace qv::sctp::sim {

using Bytes = std::vector<uint8_t>;

// A small, fully specified PRNG (splitmix64), so results do not depend on
// the standard library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return p > 0 && uniform() < p; }
  uint32_t u32() { return static_cast<uint32_t>(next() >> 32); }

 private:
  uint64_t s_;
};

struct LinkConfig {
  double lossRate = 0;     // probability a packet is dropped
  double dupRate = 0;      // probability a packet is delivered twice
  double reorderRate = 0;  // probability a packet is held back by reorderDelay
  Duration delay = std::chrono::milliseconds(5);          // one-way delay
  Duration reorderDelay = std::chrono::milliseconds(7);   // extra delay of a held-back packet
  // Bytes per second the sender's side of the link puts on the wire: a
  // packet leaves once the ones before it have, so a burst arrives spread
  // out as over a real link. 0 sends every packet at once.
  double bytesPerSecond = 0;
};

struct LinkStats {
  uint64_t sent = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0;
};

class Network {
 public:
  using Receiver = std::function<void(const Bytes&)>;

  Network(std::shared_ptr<ManualClock> clock, uint64_t seed, LinkConfig cfg = {});
  ~Network();

  // The receiver of side 0 or 1; packets sent by one side reach the other.
  void attach(int side, Receiver r);
  // The configuration of the direction leaving `fromSide`.
  void setConfig(int fromSide, LinkConfig cfg) { cfg_[fromSide] = cfg; }
  const LinkConfig& config(int fromSide) const { return cfg_[fromSide]; }
  // Optional hook: return true to drop this packet (targeted loss in tests).
  // It is asked before the random loss.
  std::function<bool(int fromSide, const Bytes&)> dropFilter;
  // Optional hook that may change a packet before it travels.
  std::function<void(int fromSide, Bytes&)> mutate;
  // Optional hook that sees every packet as it is sent.
  std::function<void(int fromSide, const Bytes&)> tap;

  void send(int fromSide, Bytes pkt);

  const LinkStats& stats(int fromSide) const { return stats_[fromSide]; }
  uint64_t seed() const { return seed_; }
  ManualClock& clock() { return *clock_; }
  // Disconnects both receivers: packets in flight are then discarded.
  void detach();

 private:
  std::shared_ptr<ManualClock> clock_;
  uint64_t seed_;
  Rng rng_;
  LinkConfig cfg_[2];
  LinkStats stats_[2];
  // When the packets already sent from each side have left it.
  TimePoint busyUntil_[2] = {};
  std::shared_ptr<Receiver> rx_[2];
};

}  // namespace qv::sctp::sim
