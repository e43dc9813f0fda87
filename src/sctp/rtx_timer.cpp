#include "sctp/rtx_timer.hpp"

#include <cmath>

#include "sctp/rto_manager.hpp"

namespace qv::sctp {

std::chrono::milliseconds calculateNextTimeout(double rto, unsigned nRtos, double rtoMax) {
  if (rtoMax == 0) rtoMax = kDefaultRTOMax;
  double ms = rtoMax;
  if (nRtos <= 30) ms = std::min(rto * std::ldexp(1.0, static_cast<int>(nRtos)), rtoMax);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Shared between the timer object and the clock callbacks it schedules, so
// that a callback that fires after the timer is gone finds a dead state
// instead of freed memory.
struct rtxTimer::State : std::enable_shared_from_this<State> {
  std::shared_ptr<Clock> clock;
  int id;
  std::weak_ptr<rtxTimerObserver> observer;
  unsigned maxRetrans;
  double rtoMax;

  mutable std::mutex mu;
  bool running = false;
  bool closed = false;
  uint64_t run = 0;  // identifies the current run; stale expiries compare unequal
  unsigned nRtos = 0;
  double rto = 0;
  TimerHandle handle;

  // Under mu.
  void arm() {
    auto d = calculateNextTimeout(rto, nRtos, rtoMax);
    std::weak_ptr<State> self = shared_from_this();
    uint64_t r = run;
    handle = clock->after(d, [self, r] {
      if (auto s = self.lock()) s->expire(r);
    });
  }

  void expire(uint64_t r) {
    bool failed = false;
    unsigned n = 0;
    {
      std::lock_guard lk(mu);
      if (!running || closed || r != run) return;
      n = ++nRtos;
      if (maxRetrans == 0 || n <= maxRetrans) {
        arm();
      } else {
        running = false;
        ++run;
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
                   double rtoMax)
    : st_(std::make_shared<State>()), id_(id) {
  st_->clock = std::move(clock);
  st_->id = id;
  st_->observer = std::move(observer);
  st_->maxRetrans = maxRetrans;
  st_->rtoMax = rtoMax == 0 ? kDefaultRTOMax : rtoMax;
}

rtxTimer::~rtxTimer() { close(); }

bool rtxTimer::start(double rto) {
  std::lock_guard lk(st_->mu);
  if (st_->closed || st_->running) return false;
  st_->running = true;
  ++st_->run;
  st_->nRtos = 0;
  st_->rto = rto;
  st_->arm();
  return true;
}

void rtxTimer::stop() {
  std::lock_guard lk(st_->mu);
  if (!st_->running) return;
  st_->running = false;
  ++st_->run;
  st_->handle.cancel();
  st_->handle = TimerHandle();
}

void rtxTimer::close() {
  std::lock_guard lk(st_->mu);
  st_->running = false;
  st_->closed = true;
  ++st_->run;
  st_->handle.cancel();
  st_->handle = TimerHandle();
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
  uint64_t run = 0;
  TimerHandle handle;

  void expire(uint64_t r) {
    {
      std::lock_guard lk(mu);
      if (state != started || r != run) return;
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
  uint64_t r = ++st_->run;
  std::weak_ptr<State> self = st_;
  st_->handle = st_->clock->after(ackInterval, [self, r] {
    if (auto s = self.lock()) s->expire(r);
  });
  return true;
}

void ackTimer::stop() {
  std::lock_guard lk(st_->mu);
  if (st_->state != State::started) return;
  st_->state = State::stopped;
  ++st_->run;
  st_->handle.cancel();
  st_->handle = TimerHandle();
}

void ackTimer::close() {
  std::lock_guard lk(st_->mu);
  if (st_->state == State::started) {
    st_->handle.cancel();
    st_->handle = TimerHandle();
  }
  ++st_->run;
  st_->state = State::closed;
}

bool ackTimer::isRunning() const {
  std::lock_guard lk(st_->mu);
  return st_->state == State::started;
}

}  // namespace qv::sctp
