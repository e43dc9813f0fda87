// The read loop's batch buffer: one private mapping whose pages are touched
// only as far as batches reach. Once a large batch has been read, its pages
// stay resident while large batches keep coming; after a quiet spell (no
// large batch for kQuietTime) everything past the first kKeepBytes goes back
// to the kernel, so a burst does not leave the association holding its
// whole batch size for good. The loop reads with the deadline of that spell,
// so an association that falls silent after a burst gives the pages back
// too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/clock.hpp"

namespace qv::sctp {

class BatchBuffer {
 public:
  static constexpr size_t kKeepBytes = 16 * 1024;
  static constexpr std::chrono::milliseconds kQuietTime{1000};

  // A mapping that cannot be made fails as allocating the buffer would
  // (std::bad_alloc).
  explicit BatchBuffer(size_t size);
  ~BatchBuffer();
  BatchBuffer(const BatchBuffer&) = delete;
  BatchBuffer& operator=(const BatchBuffer&) = delete;

  std::span<uint8_t> span() { return {data_, size_}; }

  // Told how many bytes the batch just read used; `clock` is read only when
  // a large batch comes or the pages are held.
  void used(size_t n, const Clock& clock);
  // When the pages past kKeepBytes go back unless a large batch comes
  // first; kNoDeadline while they are not held.
  TimePoint releaseDue() const { return held_ ? lastLarge_ + kQuietTime : kNoDeadline; }
  // Gives them back now.
  void release();
  // Whether the pages past kKeepBytes may be resident (a large batch came
  // and they were not given back since).
  bool held() const { return held_; }

 private:
  size_t size_;
  uint8_t* data_ = nullptr;
  bool held_ = false;
  TimePoint lastLarge_{};
};

}  // namespace qv::sctp
