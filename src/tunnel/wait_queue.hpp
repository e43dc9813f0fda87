// A bounded queue between tasks whose waits end at a deadline on an injected
// clock, on close, or when an abort flag is raised (and kick() is called).
// Used for the per-connection frame slot and the frames on their way to Read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"

namespace qv::tunnel {

template <class T>
class WaitQueue {
 public:
  enum class Status { Ok, Timeout, Closed, Aborted };

  WaitQueue(size_t capacity, std::shared_ptr<Clock> clock)
      : cap_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

  // Waits for room until `deadline`; on Ok the value was moved in.
  Status push(T& v, TimePoint deadline, const std::atomic<bool>* abort = nullptr) {
    std::unique_lock lk(mu_);
    auto aborted = [&] { return abort && abort->load(); };
    auto ready = [&] { return closed_ || aborted() || q_.size() < cap_; };
    if (!ready() && !spin(lk, ready)) {
      if (deadline <= clock_->now()) return Status::Timeout;
      clock_->waitUntil(notFull_, lk, deadline, ready);
    }
    if (closed_) return Status::Closed;
    if (aborted()) return Status::Aborted;
    if (q_.size() >= cap_) return Status::Timeout;
    q_.push_back(std::move(v));
    lk.unlock();
    notEmpty_.notify_one();
    return Status::Ok;
  }

  // Waits for a value until `deadline`. Values queued before close() are
  // still handed out unless close() was told to drop them.
  Status pop(T& out, TimePoint deadline) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return closed_ || !q_.empty(); };
    if (!ready() && !spin(lk, ready)) {
      if (deadline <= clock_->now()) return Status::Timeout;
      clock_->waitUntil(notEmpty_, lk, deadline, ready);
    }
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      notFull_.notify_all();
      return Status::Ok;
    }
    return closed_ ? Status::Closed : Status::Timeout;
  }

  // Ends every wait; later pushes fail. With dropQueued the values still
  // queued are discarded (nobody will take them).
  void close(bool dropQueued = false) {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (dropQueued) q_.clear();
    }
    wakeAll();
  }

  // Wakes waiters so they look at their abort flag again.
  void kick() { wakeAll(); }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  // A hand-over between two busy tasks is usually a matter of microseconds:
  // give the other side a few chances to run before sleeping on the
  // condition (a sleep and wake-up costs far more than a yield).
  template <class P>
  bool spin(std::unique_lock<std::mutex>& lk, P& ready) {
    for (int i = 0; i < 32; ++i) {
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
      if (ready()) return true;
    }
    return false;
  }
  void wakeAll() {
    // Under the lock: a waiter checks its condition and starts waiting
    // without dropping the mutex, so it cannot miss this.
    std::lock_guard lk(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const size_t cap_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace qv::tunnel
