#include "standin/link_impairment.hpp"

#include <algorithm>

namespace qv::standin {

void LinkImpairment::setShares(ImpairmentShares s) {
  auto clamp = [](double p) { return std::clamp(p, 0.0, 1.0); };
  std::lock_guard lk(mu_);
  shares_ = {clamp(s.drop), clamp(s.duplicate), clamp(s.reorder)};
}

ImpairmentShares LinkImpairment::shares() const {
  std::lock_guard lk(mu_);
  return shares_;
}

bool LinkImpairment::active() const {
  std::lock_guard lk(mu_);
  return shares_.drop > 0 || shares_.duplicate > 0 || shares_.reorder > 0 || held_.has_value();
}

bool LinkImpairment::chance(double p) {
  // Never draws for a share of 0: a path with one impairment switched off
  // sees the same losses for the same seed.
  return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void LinkImpairment::pass(std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out, TimePoint now) {
  std::lock_guard lk(mu_);
  counts_.frames++;
  if (chance(shares_.drop)) {
    counts_.dropped++;
    return;
  }
  // Only one frame is held at a time: the frame after a held one goes on
  // and takes the held one with it.
  if (!held_ && chance(shares_.reorder)) {
    held_.emplace(frame.begin(), frame.end());
    heldAt_ = now;
    return;
  }
  out.emplace_back(frame.begin(), frame.end());
  if (chance(shares_.duplicate)) {
    counts_.duplicated++;
    out.emplace_back(frame.begin(), frame.end());
  }
  if (held_) {
    counts_.reordered++;
    out.push_back(std::move(*held_));
    held_.reset();
  }
}

std::optional<std::vector<uint8_t>> LinkImpairment::release(TimePoint now, std::chrono::nanoseconds longest) {
  std::lock_guard lk(mu_);
  if (!held_ || now - heldAt_ < longest) return std::nullopt;
  auto f = std::move(held_);
  held_.reset();
  return f;
}

ImpairmentCounts LinkImpairment::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

}  // namespace qv::standin
