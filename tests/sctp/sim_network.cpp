/*
 * Carries packets between two sides on simulated time. A send settles the packet's fate at once,
 * then leaves a clock entry that hands it to the other side's receiver. Settings, statistics and
 * busy time are indexed by the sending side, receivers by the side they belong to.
 */
#include "sim_network.hpp"

#include <algorithm>

namespace qv::sctp::sim {

Network::Network(std::shared_ptr<ManualClock> clock, uint64_t seed, LinkConfig cfg)
    : clock_(std::move(clock)), seed_(seed), rng_(seed) {
  cfg_[0] = cfg_[1] = cfg;
}

Network::~Network() { detach(); }

void Network::attach(int side, Receiver r) { rx_[side] = std::make_shared<Receiver>(std::move(r)); }

void Network::detach() {
  rx_[0].reset();
  rx_[1].reset();
}

void Network::send(int fromSide, Bytes pkt) {
  auto& st = stats_[fromSide];
  const auto& cfg = cfg_[fromSide];
  ++st.sent;
  // A lost packet still took its time on the wire.
  Duration onWire{0};
  if (cfg.bytesPerSecond > 0) {
    // An idle link starts now, a busy one when its last packet has left: at 1e6 bytes/s, two
    // 1000-byte packets sent together leave after 1 ms and 2 ms.
    const TimePoint start = std::max(clock_->now(), busyUntil_[fromSide]);
    busyUntil_[fromSide] = start + std::chrono::duration_cast<Duration>(
                                       std::chrono::duration<double>(static_cast<double>(pkt.size()) / cfg.bytesPerSecond));
    onWire = busyUntil_[fromSide] - clock_->now();
  }
  if (mutate) mutate(fromSide, pkt);
  if (tap) tap(fromSide, pkt);
  if (dropFilter && dropFilter(fromSide, pkt)) {
    ++st.dropped;
    return;
  }
  // Draw every random decision for every packet, so that a change of one
  // rate does not shift the others' sequences.
  bool lose = rng_.chance(cfg.lossRate);
  bool dup = rng_.chance(cfg.dupRate);
  bool late = rng_.chance(cfg.reorderRate);
  if (lose) {
    ++st.dropped;
    return;
  }
  auto p = std::make_shared<const Bytes>(std::move(pkt));
  int to = 1 - fromSide;
  Duration d = onWire + cfg.delay;
  if (late) {
    ++st.reordered;
    d += cfg.reorderDelay;
  }
  // Held weakly, so the entry does nothing once detach has released the receiver. That also keeps
  // stp, a plain pointer into this network, from being used after the destructor.
  std::weak_ptr<Receiver> rx = rx_[to];
  auto stp = &stats_[fromSide];
  auto fire = [rx, p, stp] {
    if (auto r = rx.lock()) {
      ++stp->delivered;
      (*r)(*p);
    }
  };
  clock_->after(d, fire);
  if (dup) {
    ++st.duplicated;
    clock_->after(d + std::chrono::microseconds(100), fire);
  }
}

}  // namespace qv::sctp::sim
