// A token-bucket rate limiter on an injected clock.
//
// The bucket holds at most `burst` tokens and gains `rate` tokens per second;
// it starts full. allow() takes a token if one is there; wait() blocks until
// one is (or the context ends).
#pragma once

#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace qv {

class RateLimiter {
 public:
  // rate in tokens per second (> 0); burst >= 1.
  RateLimiter(double rate, int burst, std::shared_ptr<Clock> clock = realClock());

  // Takes one token without waiting; false when none is available.
  bool allow();
  // Waits for a token on the context's clock. Fails with the context's error
  // when it ends first (the token is then not taken), or at once when the
  // context's deadline comes before the token would.
  Error wait(const ContextPtr& ctx);

  // Tokens available now (for tests and diagnostics).
  double tokens();
  double rate() const;
  // A new rate from now on (> 0; tokens already gained are kept). Lab runs
  // set up many relayed sessions faster than production would.
  void setRate(double rate);
  int burst() const { return burst_; }

 private:
  void refillLocked(TimePoint now);

  double rate_;
  const int burst_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  double tokens_;
  TimePoint last_;
};

}  // namespace qv
