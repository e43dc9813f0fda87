// The backend frame format: a two-byte big-endian length, then the payload.
//
// FrameReader is the sans-I/O reading side: the caller copies received bytes
// into space() and commit()s them, then takes whole frames with next(). Its
// buffer has a fixed size, so a peer can never make it grow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::tunnel {

inline constexpr size_t kMaxFramePayload = 65535;
inline constexpr size_t kFrameHeader = 2;

enum class FrameKind { Empty, Ping, Pong, Data };

inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kPong = "PONG";

FrameKind classifyFrame(std::span<const uint8_t> payload);

// An allocator whose resize leaves new bytes as they are: a buffer that is
// about to be written over is not zero-filled first.
template <class T>
struct NoFillAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoFillAllocator<U>;
  };
  NoFillAllocator() = default;
  template <class U>
  NoFillAllocator(const NoFillAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Frames as wire bytes, the way queues hand them to a writer.
using FrameBytes = std::vector<uint8_t, NoFillAllocator<uint8_t>>;

// Appends the length and the payload (payload must be at most 65,535 bytes).
template <class Bytes>
void appendFrame(Bytes& out, std::span<const uint8_t> payload) {
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

class FrameReader {
 public:
  // Room for the next received bytes (never empty once next() has returned
  // nullopt).
  std::span<uint8_t> space();
  void commit(size_t n);
  // The next complete frame's payload, valid until the next space() (so
  // the frames of one read can be handled together); nullopt when more
  // bytes are needed.
  std::optional<std::span<const uint8_t>> next();
  size_t buffered() const { return end_ - start_; }

 private:
  void compact();
  // Twice the largest frame: after compaction a whole frame always fits.
  static constexpr size_t kBufSize = 2 * (kFrameHeader + kMaxFramePayload);
  // Not zero-filled: the pages of this buffer (large enough to be mapped
  // rather than taken from the heap) become resident only as received bytes
  // reach them, so an idle backend connection holds a page or two instead
  // of 128 KiB.
  std::unique_ptr<uint8_t[]> buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufSize);
  size_t start_ = 0, end_ = 0;
};

}  // namespace qv::tunnel
