// The meeting point of a dial call and the connect task it started: the task
// hands its result over without ever waiting; the dial waits for it only as
// long as its context allows. A connection that arrives after the dial gave
// up is closed by the task itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/conn.hpp"
#include "core/context.hpp"

namespace qv::tunnel {

class Handover {
 public:
  // Called once by the connect task. Never blocks.
  void offer(Result<ConnPtr> r) {
    std::unique_lock lk(mu_);
    if (abandoned_) {
      lk.unlock();
      if (r && *r) (*r)->close();
      return;
    }
    result_ = std::move(r);
    cv_.notify_all();
  }
  // Waits until the task offered something or ctx is done; nullopt in the
  // latter case (and whatever comes later is closed).
  std::optional<Result<ConnPtr>> await(const ContextPtr& ctx) {
    std::unique_lock lk(mu_);
    ctx->waitOn(cv_, lk, [&] { return result_.has_value(); });
    if (result_) return std::move(result_);
    abandoned_ = true;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<ConnPtr>> result_;
  bool abandoned_ = false;
};

}  // namespace qv::tunnel
