// A cancel token with an optional deadline ("context").
//
// A Context is cancelled explicitly, when its parent is cancelled, or when its
// deadline passes on its clock. Blocking calls take one and give up when it
// is done; code that blocks in the kernel registers an onCancel callback that
// unblocks it (closing a socket, for example).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qv {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled and has no deadline.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, TimePoint deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Duration d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children (error ErrCanceled). Idempotent.
  void cancel();
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  Error err() const;
  TimePoint deadline() const { return deadline_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Registers fn to run once when the context is done (at once if already
  // done). The returned id removes it with removeOnCancel.
  uint64_t onCancel(std::function<void()> fn);
  void removeOnCancel(uint64_t id);

  // Blocks until done. waitFor returns true if done within d.
  void wait() const;
  // Sleeps for d on the context's clock; false when cut short by the context.
  bool sleep(Duration d) const;
  // Same as waiting on cv with lk until pred() or done or the context's
  // deadline; returns pred()'s final value.
  bool waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const std::function<bool()>& pred) const;

 private:
  explicit Context(std::shared_ptr<Clock> clock, TimePoint deadline);
  friend ContextPtr backgroundOn(std::shared_ptr<Clock> clock);
  void finish(const ErrorKind& why);

  std::shared_ptr<Clock> clock_;
  TimePoint deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  std::thread::id runningCallbacks_;  // thread running the callbacks, if any
  TimerHandle timer_;
  std::weak_ptr<Context> parent_;
  uint64_t parentHook_ = 0;
};

// A background context running on a given clock (tests use a manual clock).
ContextPtr backgroundOn(std::shared_ptr<Clock> clock);

}  // namespace qv
