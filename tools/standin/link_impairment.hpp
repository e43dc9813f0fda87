// What an impaired path does to the data frames that cross it one way: a
// share of them lost, a share sent twice, a share held back and sent after
// the frame that follows them. Sans-I/O: a frame goes in, the frames that
// go on in its place come out; the randomness comes from a seed, so a run
// that went wrong replays with the same seed.
//
// Probes ("PING", "PONG") are not data frames and never pass through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace qv::standin {

struct ImpairmentShares {
  double drop = 0;       // lost
  double duplicate = 0;  // sent twice in a row
  double reorder = 0;    // held back until the next frame has gone
};

struct ImpairmentCounts {
  uint64_t frames = 0;      // data frames that came in
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;   // held back and sent after a later frame
};

class LinkImpairment {
 public:
  explicit LinkImpairment(uint64_t seed) : rng_(seed) {}

  // Shares are clamped to [0, 1].
  void setShares(ImpairmentShares s);
  ImpairmentShares shares() const;
  // Whether pass() may do anything but hand the frame on: a share above 0,
  // or a frame still held back.
  bool active() const;

  using TimePoint = std::chrono::steady_clock::time_point;

  // Appends to `out`, in order, what goes on in place of `frame`, which
  // arrives at `now`: nothing (lost, or held back), the frame (twice when
  // duplicated), and after it the frame held back before, if any. A held
  // frame waits for the next frame that is not lost, or for release().
  void pass(std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out, TimePoint now = {});
  // The held frame once it has waited `longest` at `now`: a path that goes
  // quiet delays it rather than losing it (no frame went past it, so it
  // does not count as reordered).
  std::optional<std::vector<uint8_t>> release(TimePoint now, std::chrono::nanoseconds longest);

  ImpairmentCounts counts() const;

 private:
  bool chance(double p);

  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  ImpairmentShares shares_;
  std::optional<std::vector<uint8_t>> held_;
  TimePoint heldAt_{};
  ImpairmentCounts counts_;
};

}  // namespace qv::standin
