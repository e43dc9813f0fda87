#include "core/context.hpp"

#include <algorithm>
#include <thread>

namespace qv {

Context::Context(std::shared_ptr<Clock> clock, TimePoint deadline) : clock_(std::move(clock)), deadline_(deadline) {}

Context::~Context() {
  timer_.cancel();
  if (auto p = parent_.lock()) p->removeOnCancel(parentHook_);
}

ContextPtr backgroundOn(std::shared_ptr<Clock> clock) {
  return ContextPtr(new Context(std::move(clock), kNoDeadline));
}

ContextPtr Context::background() { return backgroundOn(realClock()); }

ContextPtr Context::withCancel(const ContextPtr& parent) { return withDeadline(parent, kNoDeadline); }

ContextPtr Context::withTimeout(const ContextPtr& parent, Duration d) {
  return withDeadline(parent, parent->clock_->now() + d);
}

ContextPtr Context::withDeadline(const ContextPtr& parent, TimePoint deadline) {
  TimePoint dl = std::min(deadline, parent->deadline_);
  ContextPtr c(new Context(parent->clock_, dl));
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  c->parentHook_ = parent->onCancel([weak, parent = std::weak_ptr<Context>(parent)] {
    auto self = weak.lock();
    auto p = parent.lock();
    if (!self) return;
    if (p && p->err().is(ErrDeadlineExceeded))
      self->finish(ErrDeadlineExceeded);
    else
      self->finish(ErrCanceled);
  });
  if (dl != kNoDeadline && !c->done()) {
    if (dl <= c->clock_->now()) {
      c->finish(ErrDeadlineExceeded);
    } else {
      auto t = c->clock_->after(dl - c->clock_->now(), [weak] {
        if (auto self = weak.lock()) self->finish(ErrDeadlineExceeded);
      });
      // The timer may fire before we get here; finish() reads timer_ under mu_.
      std::lock_guard lk(c->mu_);
      c->timer_ = std::move(t);
    }
  }
  return c;
}

void Context::cancel() { finish(ErrCanceled); }

void Context::finish(const ErrorKind& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  TimerHandle timer;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = Error(why);
    cbs.swap(callbacks_);
    runningCallbacks_ = std::this_thread::get_id();
    timer = timer_;
  }
  cv_.notify_all();
  timer.cancel();
  for (auto& [id, fn] : cbs) fn();
  {
    std::lock_guard lk(mu_);
    runningCallbacks_ = std::thread::id();
  }
  cv_.notify_all();
}

bool Context::done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

uint64_t Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  std::erase_if(callbacks_, [id](auto& p) { return p.first == id; });
  // A callback may be running right now on the cancelling thread; whoever
  // removes it may free what it refers to, so wait for it to finish.
  cv_.wait(lk, [&] {
    return runningCallbacks_ == std::thread::id() || runningCallbacks_ == std::this_thread::get_id();
  });
}

void Context::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return static_cast<bool>(err_); });
}

bool Context::sleep(Duration d) const {
  std::unique_lock lk(mu_);
  TimePoint until = clock_->now() + d;
  bool cut = clock_->waitUntil(cv_, lk, until, [&] { return static_cast<bool>(err_); });
  return !cut;
}

bool Context::waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                     const std::function<bool()>& pred) const {
  // Wake the waiter's condition variable when this context ends.
  // When the context is already done, onCancel runs the callback at once on
  // this thread, which holds *m: it must not lock it again (nor is there a
  // waiter to wake). Any other call comes from the cancelling thread.
  std::mutex* m = lk.mutex();
  const auto waiter = std::this_thread::get_id();
  uint64_t id = const_cast<Context*>(this)->onCancel([m, &cv, waiter] {
    if (std::this_thread::get_id() == waiter) return;
    std::lock_guard g(*m);
    cv.notify_all();
  });
  bool r;
  if (id == 0) {
    r = pred();
  } else {
    r = clock_->waitUntil(cv, lk, deadline_, [&] { return pred() || done(); });
    r = pred();
    lk.unlock();
    const_cast<Context*>(this)->removeOnCancel(id);
    lk.lock();
  }
  return r;
}

}  // namespace qv
