/*
 * Timers are shared records holding a callback and a done flag under their own mutex, so firing
 * and cancelling compete for that flag and one of them wins. The real clock keeps its records
 * ordered by due time and lets one thread sleep towards the first. The manual clock runs due
 * callbacks inside advance() and wakes blocked waiters itself, since real time means nothing to
 * them. Both run callbacks with the clock's mutex released, so a callback may arm further timers.
 */
#include "core/clock.hpp"

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace qv {

struct TimerHandle::State {
  std::mutex mu;
  bool done = false;  // fired or cancelled
  std::function<void()> fn;
};

bool TimerHandle::cancel() {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  if (state_->done) return false;
  state_->done = true;
  // Frees what the callback captured now; the record itself stays in the clock's map until its due
  // time is reached.
  state_->fn = nullptr;
  return true;
}

namespace {

// Takes the callback out of a timer if it is still armed.
std::function<void()> claim(const std::shared_ptr<TimerHandle::State>& s) {
  std::lock_guard lk(s->mu);
  if (s->done) return nullptr;
  s->done = true;
  // The caller runs it after this lock is gone, so a callback that cancels its own timer gets
  // false instead of a deadlock.
  return std::move(s->fn);
}

class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { run(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  TimerHandle after(Duration d, std::function<void()> fn) override {
    auto s = std::make_shared<TimerHandle::State>();
    s->fn = std::move(fn);
    {
      std::lock_guard lk(mu_);
      timers_.emplace(now() + d, s);
    }
    // The new timer may be due before the one run() is sleeping towards, so it must look at the
    // front of the map again.
    cv_.notify_all();
    return TimerHandle(s);
  }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    if (deadline == kNoDeadline) {
      cv.wait(lk, pred);
      return true;
    }
    return cv.wait_until(lk, deadline, pred);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      if (it->first > now()) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second;
      timers_.erase(it);
      // after() takes mu_ too, so a callback that arms a timer would deadlock if it were still
      // held. A slow callback delays the timers behind it.
      lk.unlock();
      if (auto fn = claim(s)) fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<TimerHandle::State>> timers_;
  bool stop_ = false;
  // Declared last because the constructor starts run() at once, and run() uses the members above.
  std::thread thread_;
};

}  // namespace

void Clock::sleepFor(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  // Nothing else knows this cv and the predicate stays false, so only the deadline ends the wait.
  waitUntil(cv, lk, now() + d, [] { return false; });
}

std::shared_ptr<Clock> realClock() {
  // Lives for the whole process; timer callbacks may run during exit.
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *c;
}

// ---- manual clock -------------------------------------------------------

struct ManualClock::Impl {
  mutable std::mutex mu;
  std::condition_variable sleepersChanged;
  TimePoint now{std::chrono::hours(1000)};
  WallTime wallBase = std::chrono::system_clock::now();
  TimePoint wallSetAt{std::chrono::hours(1000)};
  // Second half of the timer key: timers with equal due times fire in the order they were armed.
  uint64_t seq = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<TimerHandle::State>> timers;
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  // Guards `waiters`. Taken before a waiter's own mutex, never after it: a
  // waiter drops its mutex to (un)register.
  std::mutex notifyMu;
  std::set<Waiter*> waiters;
  std::multiset<TimePoint> sleepers;  // deadlines of the finite waits

  void notifyWaiters() {
    std::lock_guard g(notifyMu);
    for (auto* w : waiters) {
      // Taking the waiter's mutex keeps the wake-up from falling between its look at the time and
      // its cv.wait(). The thread calling advance() must therefore hold no waiter's mutex.
      std::lock_guard lk(*w->mu);
      w->cv->notify_all();
    }
  }
};

ManualClock::ManualClock() : impl_(std::make_unique<Impl>()) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lk(impl_->mu);
  return impl_->now;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lk(impl_->mu);
  // After setWall(w) and advance(5s) this gives w + 5s.
  return impl_->wallBase + std::chrono::duration_cast<WallTime::duration>(impl_->now - impl_->wallSetAt);
}

void ManualClock::setWall(WallTime w) {
  std::lock_guard lk(impl_->mu);
  impl_->wallBase = w;
  impl_->wallSetAt = impl_->now;
}

TimerHandle ManualClock::after(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<TimerHandle::State>();
  s->fn = std::move(fn);
  std::lock_guard lk(impl_->mu);
  impl_->timers.emplace(std::make_pair(impl_->now + d, impl_->seq++), s);
  return TimerHandle(s);
}

size_t ManualClock::pendingTimers() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& [k, s] : impl_->timers) {
    std::lock_guard sl(s->mu);
    if (!s->done) ++n;
  }
  return n;
}

TimePoint ManualClock::nextDue() const {
  std::lock_guard lk(impl_->mu);
  for (auto& [k, s] : impl_->timers) {
    std::lock_guard sl(s->mu);
    if (!s->done) return k.first;
  }
  return kNoDeadline;
}

// With timers at +2s and +5s, advance(10s) stops at 2, 5 and then 10. A timer armed by a callback
// fires in the same call if it is due by the target.
void ManualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(impl_->mu);
    target = impl_->now + d;
  }
  for (;;) {
    std::shared_ptr<TimerHandle::State> s;
    {
      std::lock_guard lk(impl_->mu);
      auto it = impl_->timers.begin();
      if (it == impl_->timers.end() || it->first.first > target) break;
      // A timer armed with a zero or negative delay is already due; it fires without moving time
      // back.
      if (it->first.first > impl_->now) impl_->now = it->first.first;
      s = it->second;
      impl_->timers.erase(it);
    }
    impl_->notifyWaiters();
    if (auto fn = claim(s)) fn();
  }
  {
    std::lock_guard lk(impl_->mu);
    // A callback may itself have called advance() and gone past this target.
    if (target > impl_->now) impl_->now = target;
  }
  impl_->notifyWaiters();
}

bool ManualClock::advanceToNext() {
  TimePoint due = nextDue();
  if (due == kNoDeadline) return false;
  // Timers sharing that due time fire as well, and cancelled ones ahead of it are dropped on the
  // way.
  advance(due - now());
  return true;
}

bool ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                            const std::function<bool()>& pred) {
  if (pred()) return true;
  Impl::Waiter w{lk.mutex(), &cv};
  bool finite = deadline != kNoDeadline;
  lk.unlock();
  {
    std::lock_guard g(impl_->notifyMu);
    impl_->waiters.insert(&w);
  }
  {
    std::lock_guard g(impl_->mu);
    // Done after joining `waiters`, so a test that sees this sleeper and advances at once still
    // reaches it.
    if (finite) impl_->sleepers.insert(deadline);
  }
  impl_->sleepersChanged.notify_all();
  lk.lock();
  bool result;
  for (;;) {
    // Checked again because the caller's mutex was released while registering, and the state may
    // have changed meanwhile.
    if (pred()) {
      result = true;
      break;
    }
    // Registered before reading the time: an advance() that moves past the
    // deadline after this read will notify us.
    if (now() >= deadline) {
      result = false;
      break;
    }
    cv.wait(lk);
  }
  lk.unlock();
  {
    std::lock_guard g(impl_->notifyMu);
    impl_->waiters.erase(&w);
  }
  {
    std::lock_guard g(impl_->mu);
    // Erasing by iterator removes one entry; erasing by value would also drop other waits with the
    // same deadline.
    if (finite) impl_->sleepers.erase(impl_->sleepers.find(deadline));
  }
  impl_->sleepersChanged.notify_all();
  lk.lock();
  return result;
}

bool ManualClock::waitForSleepers(size_t n, std::chrono::milliseconds realTimeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->sleepersChanged.wait_for(lk, realTimeout, [&] { return impl_->sleepers.size() >= n; });
}

bool ManualClock::waitForSleeperUntil(TimePoint deadline, std::chrono::milliseconds realTimeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->sleepersChanged.wait_for(lk, realTimeout, [&] { return impl_->sleepers.contains(deadline); });
}

}  // namespace qv
