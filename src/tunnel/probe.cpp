#include "tunnel/probe.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.hpp"
#include "core/log.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {

bool allowedSlowDial() { return markerExists(kSlowDialMarker); }

namespace {

// The collector's two unbuffered queues: a hand-over that succeeds only when
// the collector is waiting at that very moment, and a stop message that its
// sender waits to see taken.
class Collector {
 public:
  // The collector task's loop; returns the collected dialers once stopped.
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ready_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return offered_.has_value() || stop_; });
      ready_ = false;
      if (offered_) {
        DialerPtr d = std::move(*offered_);
        offered_.reset();
        lk.unlock();  // busy appending: offers made now find nobody waiting
        result_.push_back(std::move(d));
        lk.lock();
        continue;
      }
      stopTaken_ = true;
      cv_.notify_all();
      return;
    }
  }
  void awaitReady() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  bool tryOffer(DialerPtr d) {
    std::lock_guard lk(mu_);
    if (!ready_ || offered_) return false;
    offered_ = std::move(d);
    ready_ = false;
    cv_.notify_all();
    return true;
  }
  void stop() {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return stopTaken_; });
  }
  std::vector<DialerPtr> result_;  // the collector's own until stop() returned

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<DialerPtr> offered_;
  bool stop_ = false, stopTaken_ = false;
};

}  // namespace

std::vector<DialerPtr> findAllWorkingDialersFast(const std::vector<DialerPtr>& dialers,
                                                 std::shared_ptr<Clock> clock) {
  Collector col;
  std::thread collector([&] { col.run(); });
  // Probes start once the collector listens: an early success is not lost
  // merely because the collector task had not been scheduled yet.
  col.awaitReady();

  Duration limit = allowedSlowDial() ? std::chrono::seconds(15) : std::chrono::seconds(5);
  auto root = backgroundOn(clock);
  std::vector<std::thread> probes;
  probes.reserve(dialers.size());
  for (const auto& d : dialers) {
    probes.emplace_back([&, d] {
      auto ctx = Context::withTimeout(root, limit);
      auto c = d->DialContext(ctx);
      if (!c) {
        if (debugConnections()) logf("Discarding %s because %s\n", d->Label().c_str(), c.error().message().c_str());
      } else {
        if (*c) (*c)->close();
        col.tryOffer(d);
      }
      ctx->cancel();
    });
  }
  for (auto& t : probes) t.join();
  col.stop();
  collector.join();
  return std::move(col.result_);
}

}  // namespace qv::tunnel
