/*
 * Counts tokens lazily: no timer runs, and each call that depends on the count first adds what the
 * time since last_ has earned. mu_ guards the count, the rate and last_, and wait() releases it
 * before sleeping.
 */
#include "core/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

RateLimiter::RateLimiter(double rate, int burst, std::shared_ptr<Clock> clock)
    : rate_(rate > 0 ? rate : 1e-9),
      burst_(std::max(burst, 1)),
      clock_(std::move(clock)),
      tokens_(static_cast<double>(burst_)),
      last_(clock_->now()) {}

void RateLimiter::refillLocked(TimePoint now) {
  if (now <= last_) return;
  double secs = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * rate_);
  last_ = now;
}

double RateLimiter::rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

void RateLimiter::setRate(double rate) {
  std::lock_guard lk(mu_);
  // Time already passed is credited at the old rate before the new one applies.
  refillLocked(clock_->now());
  rate_ = rate > 0 ? rate : 1e-9;
}

bool RateLimiter::allow() {
  std::lock_guard lk(mu_);
  refillLocked(clock_->now());
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

double RateLimiter::tokens() {
  std::lock_guard lk(mu_);
  refillLocked(clock_->now());
  return tokens_;
}

Error RateLimiter::wait(const ContextPtr& ctx) {
  const auto& clock = ctx ? ctx->clock() : clock_;
  while (true) {
    Duration need;
    {
      std::lock_guard lk(mu_);
      TimePoint now = clock_->now();
      refillLocked(now);
      if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return {};
      }
      // With 0.25 tokens at 2 per second, 0.75 is missing and the wait is 0.375 s. Another caller
      // may take that token first, so the loop checks again after the sleep.
      double secs = (1.0 - tokens_) / rate_;
      need = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
      // A wait rounded down to zero becomes one tick, so the loop does not spin.
      if (need <= Duration::zero()) need = Duration(1);
      if (ctx && ctx->deadline() != kNoDeadline && now + need > ctx->deadline()) {
        return ErrDeadlineExceeded;
      }
    }
    if (ctx) {
      if (ctx->done()) return ctx->err();
      if (!ctx->sleep(need)) return ctx->err() ? ctx->err() : Error(ErrCanceled);
    } else {
      clock->sleepFor(need);
    }
  }
}

}  // namespace qv
