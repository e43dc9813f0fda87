#include "tunnel/frame_queue.hpp"

#include <algorithm>
#include <cstring>

#include "tunnel/frame.hpp"

namespace qv::tunnel {

FrameQueue::FrameQueue(size_t budget, std::shared_ptr<Clock> clock)
    : budget_(std::max<size_t>(budget, 1)), clock_(std::move(clock)) {}

FrameQueue::Status FrameQueue::push(std::span<const uint8_t> payload, TimePoint deadline,
                                    const std::atomic<bool>* abort) {
  // One frame is a batch of one.
  const std::span<const uint8_t> one[1] = {payload};
  size_t done = 0;
  return pushAll(one, done, deadline, abort);
}

void FrameQueue::append(std::span<const uint8_t> payload) {
  const size_t wire = kFrameHeader + payload.size();
  if (tail_ + wire > buf_.size()) {
    if (head_ > 0) {
      std::memmove(buf_.data(), buf_.data() + head_, used());
      tail_ -= head_;
      head_ = 0;
    }
    // Grown on demand: an idle queue costs next to nothing. It never needs
    // more than the budget plus one largest frame.
    if (tail_ + wire > buf_.size()) {
      size_t cap = budget_ + kFrameHeader + kMaxFramePayload;
      buf_.resize(std::min(cap, std::max(tail_ + wire, std::max<size_t>(buf_.size() * 2, 4096))));
    }
  }
  uint8_t* p = buf_.data() + tail_;
  p[0] = static_cast<uint8_t>(payload.size() >> 8);
  p[1] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(p + kFrameHeader, payload.data(), payload.size());
  tail_ += wire;
  ++frames_;
}

FrameQueue::Status FrameQueue::pushAll(std::span<const std::span<const uint8_t>> payloads, size_t& done,
                                       TimePoint deadline, const std::atomic<bool>* abort) {
  done = 0;
  for (auto& p : payloads)
    if (p.size() > kMaxFramePayload) return Status::ShortBuffer;
  std::unique_lock lk(mu_);
  auto aborted = [&] { return abort && abort->load(); };
  while (done < payloads.size()) {
    const size_t wire = kFrameHeader + payloads[done].size();
    auto ready = [&] { return closed_ || aborted() || fits(wire); };
    if (!ready()) {
      // Let the consumer at what is queued before sleeping for room.
      if (consumersWaiting_ > 0) notEmpty_.notify_one();
      ++producersWaiting_;
      waitFor(notFull_, lk, deadline, ready);
      --producersWaiting_;
    }
    if (closed_) return Status::Closed;
    if (aborted()) return Status::Aborted;
    if (!fits(wire)) return Status::Timeout;
    while (done < payloads.size() && fits(kFrameHeader + payloads[done].size())) append(payloads[done++]);
  }
  bool wake = consumersWaiting_ > 0;
  lk.unlock();
  if (wake) notEmpty_.notify_one();
  return Status::Ok;
}

FrameQueue::Status FrameQueue::tryPushAll(std::span<const std::span<const uint8_t>> payloads) {
  size_t wire = 0;
  for (auto& p : payloads) {
    if (p.size() > kMaxFramePayload) return Status::ShortBuffer;
    wire += kFrameHeader + p.size();
  }
  std::unique_lock lk(mu_);
  if (closed_) return Status::Closed;
  // One frame always goes into an empty queue, as with push.
  if (used() + wire > budget_ && !(used() == 0 && payloads.size() == 1)) return Status::Timeout;
  for (auto& p : payloads) append(p);
  bool wake = consumersWaiting_ > 0;
  lk.unlock();
  if (wake) notEmpty_.notify_one();
  return Status::Ok;
}

FrameQueue::Status FrameQueue::awaitFrames(std::unique_lock<std::mutex>& lk, TimePoint deadline) {
  if (!closed_ && frames_ == 0) {
    ++consumersWaiting_;
    waitFor(notEmpty_, lk, deadline, [&] { return closed_ || frames_ > 0; });
    --consumersWaiting_;
  }
  if (frames_ == 0) return closed_ ? Status::Closed : Status::Timeout;
  return Status::Ok;
}

FrameQueue::Status FrameQueue::takeAll(FrameBytes& out, TimePoint deadline) {
  std::unique_lock lk(mu_);
  if (Status st = awaitFrames(lk, deadline); st != Status::Ok) return st;
  if (out.empty() && head_ == 0) {
    // The writer gets the storage itself, and its emptied buffer from the
    // last round becomes the queue's: no copy, and under steady load both
    // keep the size a round needs.
    buf_.resize(tail_);
    out.swap(buf_);
    buf_.resize(buf_.capacity());
  } else {
    out.insert(out.end(), buf_.begin() + static_cast<ptrdiff_t>(head_), buf_.begin() + static_cast<ptrdiff_t>(tail_));
  }
  head_ = tail_ = 0;
  frames_ = 0;
  removed(lk);
  return Status::Ok;
}

FrameQueue::Status FrameQueue::pop(std::span<uint8_t> buf, size_t& n, TimePoint deadline) {
  std::unique_lock lk(mu_);
  if (Status st = awaitFrames(lk, deadline); st != Status::Ok) return st;
  const uint8_t* p = buf_.data() + head_;
  size_t len = (size_t{p[0]} << 8) | p[1];
  n = len;
  Status st = Status::ShortBuffer;
  if (buf.size() >= len) {
    if (len) std::memcpy(buf.data(), p + kFrameHeader, len);
    st = Status::Ok;
  }
  head_ += kFrameHeader + len;
  if (head_ == tail_) head_ = tail_ = 0;
  --frames_;
  // Another sleeping reader can have the next frame.
  bool more = frames_ > 0 && consumersWaiting_ > 0;
  if (more) notEmpty_.notify_one();
  removed(lk);
  return st;
}

FrameQueue::Status FrameQueue::popMany(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                                       TimePoint deadline) {
  sizes.clear();
  std::unique_lock lk(mu_);
  if (Status st = awaitFrames(lk, deadline); st != Status::Ok) return st;
  const size_t limit = std::min(buf.size(), maxEach);
  Status st = Status::Ok;
  size_t at = 0;
  while (frames_ > 0) {
    const uint8_t* p = buf_.data() + head_;
    size_t len = (size_t{p[0]} << 8) | p[1];
    const bool fitsHere = len <= limit && at + len <= buf.size();
    if (!fitsHere && !sizes.empty()) break;  // left for the next call
    if (fitsHere) {
      if (len) std::memcpy(buf.data() + at, p + kFrameHeader, len);
      at += len;
    } else {
      st = Status::ShortBuffer;
    }
    sizes.push_back(len);
    head_ += kFrameHeader + len;
    --frames_;
    if (st != Status::Ok) break;
  }
  if (head_ == tail_) head_ = tail_ = 0;
  bool more = frames_ > 0 && consumersWaiting_ > 0;
  if (more) notEmpty_.notify_one();
  removed(lk);
  return st;
}

template <class P>
void FrameQueue::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                         P ready) {
  // A clock may let the lock go for a moment after the condition held (the
  // manual clock does, to sign the waiter off), so another task can undo it:
  // only the deadline ends the wait without the condition.
  const std::function<bool()> pred = ready;
  while (!ready() && clock_->now() < deadline) clock_->waitUntil(cv, lk, deadline, pred);
}

void FrameQueue::removed(std::unique_lock<std::mutex>& lk) {
  // Producers wait for a queue that has drained to half, not for each frame
  // that leaves: one wake-up moves many frames.
  bool wake = producersWaiting_ > 0 && (used() == 0 || used() <= budget_ / 2);
  lk.unlock();
  if (wake) notFull_.notify_all();
}

void FrameQueue::close(bool dropQueued) {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (dropQueued) {
    head_ = tail_ = 0;
    frames_ = 0;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

void FrameQueue::kick() {
  // Under the lock: a waiter checks its flag and starts waiting without
  // dropping the mutex, so it cannot miss this.
  std::lock_guard lk(mu_);
  notEmpty_.notify_all();
  notFull_.notify_all();
}

size_t FrameQueue::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

size_t FrameQueue::bytes() const {
  std::lock_guard lk(mu_);
  return used();
}

size_t FrameQueue::capacity() const {
  std::lock_guard lk(mu_);
  return buf_.capacity();
}

void FrameQueue::trim() {
  std::lock_guard lk(mu_);
  if (frames_ > 0) return;
  FrameBytes().swap(buf_);
  head_ = tail_ = 0;
}

}  // namespace qv::tunnel
