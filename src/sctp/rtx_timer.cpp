#include "sctp/rtx_timer.hpp"

#include <cmath>

#include "sctp/rto_manager.hpp"

namespace qv::sctp {

std::chrono::milliseconds calculateNextTimeout(Millis rto, unsigned nRtos, Millis rtoMax) {
  if (rtoMax == Millis::zero()) rtoMax = kDefaultRTOMax;
  Millis wait = rtoMax;
  if (nRtos <= 30) wait = std::min(rto * std::ldexp(1.0, static_cast<int>(nRtos)), rtoMax);
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

// A timer that is stopped and started again often (T3-rtx on every SACK,
// the acknowledgement timer every other packet) would otherwise put a new
// entry on the clock each time. Instead each timer keeps at most one clock
// entry pending: stopping leaves it in place, starting only records when
// the run is due, and when the entry fires early for the current run it
// re-arms itself for the remainder. An entry later than the new due time is
// replaced.
struct pendingEntry {
  TimerHandle handle;
  bool armed = false;
  TimePoint at{};
  uint64_t gen = 0;  // identifies the pending entry; superseded ones compare unequal

  // Under the owner's lock: makes sure an entry fires no later than `due`.
  template <class Fire>
  void ensure(Clock& clock, TimePoint due, Fire fire) {
    if (armed && at <= due) return;
    if (armed) handle.cancel();
    armed = true;
    at = due;
    uint64_t g = ++gen;
    auto d = due - clock.now();
    if (d < Duration::zero()) d = Duration::zero();
    handle = clock.after(d, [fire, g] { fire(g); });
  }
  // Under the owner's lock, in the clock callback: true when the entry is
  // the pending one (it is then no longer pending).
  bool claim(uint64_t g) {
    if (!armed || g != gen) return false;
    armed = false;
    return true;
  }
  void cancel() {
    if (armed) handle.cancel();
    armed = false;
    ++gen;
    handle = TimerHandle();
  }
};

// Shared between the timer object and the clock callbacks it schedules, so
// that a callback that fires after the timer is gone finds a dead state
// instead of freed memory.
struct rtxTimer::State : std::enable_shared_from_this<State> {
  std::shared_ptr<Clock> clock;
  int id;
  std::weak_ptr<rtxTimerObserver> observer;
  unsigned maxRetrans;
  Millis rtoMax;

  mutable std::mutex mu;
  bool running = false;
  bool closed = false;
  unsigned nRtos = 0;
  Millis rto{0};
  TimePoint due{};  // the next expiry of the current run
  pendingEntry entry;

  // Under mu: the next expiry of the run from now.
  void arm() {
    due = clock->now() + calculateNextTimeout(rto, nRtos, rtoMax);
    ensurePending();
  }
  void ensurePending() {
    std::weak_ptr<State> self = shared_from_this();
    entry.ensure(*clock, due, [self](uint64_t g) {
      if (auto s = self.lock()) s->fired(g);
    });
  }

  void fired(uint64_t g) {
    bool failed = false;
    unsigned n = 0;
    {
      std::lock_guard lk(mu);
      if (!entry.claim(g) || !running || closed) return;
      if (clock->now() < due) {  // an entry of an earlier run: wait for this one's time
        ensurePending();
        return;
      }
      n = ++nRtos;
      if (maxRetrans == 0 || n <= maxRetrans) {
        arm();
      } else {
        running = false;
        failed = true;
      }
    }
    // The observer is called without our lock: it takes the association's.
    auto obs = observer.lock();
    if (!obs) return;
    if (failed)
      obs->onRetransmissionFailure(id);
    else
      obs->onRetransmissionTimeout(id, n);
  }
};

rtxTimer::rtxTimer(std::shared_ptr<Clock> clock, int id, std::weak_ptr<rtxTimerObserver> observer, unsigned maxRetrans,
                   Millis rtoMax)
    : st_(std::make_shared<State>()), id_(id) {
  st_->clock = std::move(clock);
  st_->id = id;
  st_->observer = std::move(observer);
  st_->maxRetrans = maxRetrans;
  st_->rtoMax = rtoMax == Millis::zero() ? kDefaultRTOMax : rtoMax;
}

rtxTimer::~rtxTimer() { close(); }

bool rtxTimer::start(Millis rto) {
  std::lock_guard lk(st_->mu);
  if (st_->closed || st_->running) return false;
  st_->running = true;
  st_->nRtos = 0;
  st_->rto = rto;
  st_->arm();
  return true;
}

void rtxTimer::stop() {
  std::lock_guard lk(st_->mu);
  st_->running = false;  // a pending clock entry finds the timer stopped
}

void rtxTimer::close() {
  std::lock_guard lk(st_->mu);
  st_->running = false;
  st_->closed = true;
  st_->entry.cancel();
}

bool rtxTimer::isRunning() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

// ---- ackTimer -------------------------------------------------------------

struct ackTimer::State : std::enable_shared_from_this<State> {
  enum { stopped = 0, started = 1, closed = 2 };
  std::shared_ptr<Clock> clock;
  std::weak_ptr<ackTimerObserver> observer;
  mutable std::mutex mu;
  int state = stopped;
  TimePoint due{};
  pendingEntry entry;

  void ensurePending() {
    std::weak_ptr<State> self = shared_from_this();
    entry.ensure(*clock, due, [self](uint64_t g) {
      if (auto s = self.lock()) s->fired(g);
    });
  }

  void fired(uint64_t g) {
    {
      std::lock_guard lk(mu);
      if (!entry.claim(g) || state != started) return;
      if (clock->now() < due) {
        ensurePending();
        return;
      }
      state = stopped;
    }
    if (auto obs = observer.lock()) obs->onAckTimeout();
  }
};

ackTimer::ackTimer(std::shared_ptr<Clock> clock, std::weak_ptr<ackTimerObserver> observer)
    : st_(std::make_shared<State>()) {
  st_->clock = std::move(clock);
  st_->observer = std::move(observer);
}

ackTimer::~ackTimer() { close(); }

bool ackTimer::start() {
  std::lock_guard lk(st_->mu);
  if (st_->state != State::stopped) return false;
  st_->state = State::started;
  st_->due = st_->clock->now() + ackInterval;
  st_->ensurePending();
  return true;
}

void ackTimer::stop() {
  std::lock_guard lk(st_->mu);
  if (st_->state != State::started) return;
  st_->state = State::stopped;  // a pending clock entry finds the timer stopped
}

void ackTimer::close() {
  std::lock_guard lk(st_->mu);
  st_->entry.cancel();
  st_->state = State::closed;
}

bool ackTimer::isRunning() const {
  std::lock_guard lk(st_->mu);
  return st_->state == State::started;
}

}  // namespace qv::sctp
