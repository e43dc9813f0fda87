// A small bounded channel (queue between tasks) and a one-shot event.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/context.hpp"

namespace qv {

template <class T>
class Channel {
 public:
  // capacity 0 is treated as 1: senders never rendezvous.
  explicit Channel(size_t capacity, std::shared_ptr<Clock> clock = realClock())
      : cap_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

  // A channel with no room at all: a value passes only to a receiver that
  // is waiting for one at that moment, so trySend fails whenever nobody
  // waits (a sender that must never wait, feeding a receiver that may be
  // busy, drops what arrives meanwhile instead of queueing it).
  static std::shared_ptr<Channel> withNoRoom(std::shared_ptr<Clock> clock = realClock()) {
    auto c = std::make_shared<Channel>(1, std::move(clock));
    c->noRoom_ = true;
    return c;
  }

  // Blocks while full. False when the channel is closed (or ctx ended).
  bool send(T v, const ContextPtr& ctx = nullptr) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return closed_ || hasRoomLocked(); };
    if (ctx) {
      if (!ctx->waitOn(notFull_, lk, ready)) return false;
    } else {
      notFull_.wait(lk, ready);
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. False when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || !hasRoomLocked()) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value or close; nullopt once closed and drained.
  std::optional<T> recv() { return recvUntil(kNoDeadline); }

  std::optional<T> recvUntil(TimePoint deadline) {
    std::unique_lock lk(mu_);
    Waiting w(*this);
    clock_->waitUntil(notEmpty_, lk, deadline, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  std::optional<T> recv(const ContextPtr& ctx) {
    std::unique_lock lk(mu_);
    Waiting w(*this);
    ctx->waitOn(notEmpty_, lk, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  // Counts a receiver as waiting (room for one value each, without room of
  // the channel's own); mu_ is held on entry and exit.
  struct Waiting {
    explicit Waiting(Channel& c) : c(c) {
      ++c.receivers_;
      c.notFull_.notify_one();
    }
    ~Waiting() { --c.receivers_; }
    Channel& c;
  };
  bool hasRoomLocked() const { return noRoom_ ? q_.size() < receivers_ : q_.size() < cap_; }

  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  bool noRoom_ = false;
  size_t receivers_ = 0;  // receivers waiting right now
};

// Fired once; every waiter then passes.
class Event {
 public:
  explicit Event(std::shared_ptr<Clock> clock = realClock()) : clock_(std::move(clock)) {}
  // True for the call that actually fired it.
  bool fire() {
    std::lock_guard lk(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    return true;
  }
  bool isSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  bool waitUntil(TimePoint deadline) {
    std::unique_lock lk(mu_);
    return clock_->waitUntil(cv_, lk, deadline, [&] { return set_; });
  }
  bool wait(const ContextPtr& ctx) {
    std::unique_lock lk(mu_);
    return ctx->waitOn(cv_, lk, [&] { return set_; });
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace qv
