// A bounded queue of backend frames between tasks, kept as wire bytes (the
// two-byte length, then the payload) in one buffer.
//
// It carries the frames of one backend connection to its writer task (which
// takes everything queued at once and sends it with one write), and the data
// frames of all backend connections to FCConn::read (one frame per call).
// Nothing is allocated per frame, and a task is only woken when it actually
// sleeps: a producer that finds the consumer busy just appends, and a
// consumer that drains a full queue wakes the producers once, not per frame.
//
// Waits end at a deadline on an injected clock, on close, or when an abort
// flag is raised (and kick() is called).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "tunnel/frame.hpp"

namespace qv::tunnel {

class FrameQueue {
 public:
  enum class Status { Ok, Timeout, Closed, Aborted, ShortBuffer };

  // `budget`: bytes (headers included) that may wait in the queue. One frame
  // is always let into an empty queue, whatever its size.
  FrameQueue(size_t budget, std::shared_ptr<Clock> clock);

  // Queues one frame, waiting for room until `deadline`. A payload longer
  // than 65,535 bytes is refused (ShortBuffer).
  Status push(std::span<const uint8_t> payload, TimePoint deadline, const std::atomic<bool>* abort = nullptr);

  // Queues several frames in order with one lock and at most one wake-up
  // per fill of the queue (a reader that parsed many frames from one read).
  // Ok when all went in; else the status that stopped it, with `done` the
  // number queued.
  Status pushAll(std::span<const std::span<const uint8_t>> payloads, size_t& done, TimePoint deadline,
                 const std::atomic<bool>* abort = nullptr);

  // Queues all the frames if they fit now (Ok), else none of them (Timeout),
  // never waiting.
  Status tryPushAll(std::span<const std::span<const uint8_t>> payloads);

  // Moves every queued frame, as wire bytes, to the end of `out`, waiting
  // until there is at least one or `deadline` passes. An empty `out` is
  // swapped with the queue's storage instead of copied into: the queue goes
  // on in the storage `out` had.
  Status takeAll(FrameBytes& out, TimePoint deadline);

  // Takes the next frame and copies its payload into `buf` (n: its length).
  // ShortBuffer (n: its length) when it does not fit: the frame is gone.
  Status pop(std::span<uint8_t> buf, size_t& n, TimePoint deadline);

  // Takes the queued frames that fit into `buf` back to back, none longer
  // than `maxEach`, appending each payload's length to `sizes`; waits for
  // one as pop does. The first frame is always taken: when it does not fit,
  // it is lost with ShortBuffer (its length in `sizes`), as with pop.
  Status popMany(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes, TimePoint deadline);

  // Ends every wait; later pushes fail. With dropQueued the frames still
  // queued are discarded (nobody will take them); else they can still be
  // taken.
  void close(bool dropQueued = false);
  // Wakes waiters so they look at their abort flag again.
  void kick();

  size_t frames() const;
  size_t bytes() const;
  // Bytes the queue's storage holds on to (it grows as far as a burst
  // needs and keeps that until trimmed).
  size_t capacity() const;
  // Gives the storage back when nothing is queued; the next frame grows it
  // again. For an owner's idle moments, after a burst.
  void trim();

 private:
  size_t used() const { return tail_ - head_; }
  bool fits(size_t wire) const { return used() == 0 || used() + wire <= budget_; }
  // Appends one frame that fits. Caller holds mu_.
  void append(std::span<const uint8_t> payload);
  // Waits on cv until ready() or the deadline.
  template <class P>
  void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline, P ready);
  // After frames left: wakes the producers once room is back.
  void removed(std::unique_lock<std::mutex>& lk);
  // Waits (lk held) until a frame is queued, the queue is closed or the
  // deadline passes: Ok when there is a frame to take.
  Status awaitFrames(std::unique_lock<std::mutex>& lk, TimePoint deadline);

  const size_t budget_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  // Frames live in buf_[head_, tail_); the live part is moved to the front
  // when the tail runs out of room.
  FrameBytes buf_;
  size_t head_ = 0, tail_ = 0;
  size_t frames_ = 0;
  // Tasks asleep on either condition: nobody is woken who is not sleeping.
  int consumersWaiting_ = 0, producersWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace qv::tunnel
