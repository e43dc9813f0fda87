// Fake dialers over in-memory pipes and a scripted relay end, for driving
// FCConn and the probe on a manual clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "core/pipe.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/frame.hpp"

namespace qv::tunnel::testing {

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string textOf(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Waits (in real time, bounded) until pred holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A pipe end with chosen addresses, so log lines and flows tell relays apart.
class NamedConn final : public Conn, public WrappingConn {
 public:
  // Called by the writing task once each write has gone into the pipe.
  using AfterWrite = std::function<void(std::span<const uint8_t>)>;
  NamedConn(ConnPtr c, std::string local, std::string remote, AfterWrite afterWrite = nullptr)
      : c_(std::move(c)), local_(std::move(local)), remote_(std::move(remote)), afterWrite_(std::move(afterWrite)) {}
  Result<size_t> read(std::span<uint8_t> b) override { return c_->read(b); }
  Result<size_t> write(std::span<const uint8_t> b) override {
    auto r = c_->write(b);
    if (r && afterWrite_) afterWrite_(b);
    return r;
  }
  Error close() override { return c_->close(); }
  Error setReadDeadline(TimePoint t) override { return c_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return c_->setWriteDeadline(t); }
  Addr localAddr() const override { return {"pipe", local_}; }
  Addr remoteAddr() const override { return {"pipe", remote_}; }
  ConnPtr underlying() const override { return c_; }

 private:
  ConnPtr c_;
  std::string local_, remote_;
  AfterWrite afterWrite_;
};

// The relay's end of one backend connection: reads frames on its own task,
// counts probes, queues data frames, and sends whatever the test asks.
class FakeRelay {
 public:
  explicit FakeRelay(ConnPtr c, bool answerPings = false) : c_(std::move(c)), answerPings_(answerPings) {
    task_ = std::thread([this] { run(); });
  }
  ~FakeRelay() {
    c_->close();
    task_.join();
  }
  void send(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    appendFrame(out, payload);
    std::lock_guard lk(writeMu_);
    (void)c_->write(out);
  }
  void send(std::string_view s) { send(bytesOf(s)); }
  void sendRaw(std::span<const uint8_t> b) {
    std::lock_guard lk(writeMu_);
    (void)c_->write(b);
  }
  void close() { c_->close(); }

  // The next data frame, waiting up to `limit` (real time).
  std::optional<std::string> nextData(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !data_.empty(); })) return std::nullopt;
    auto s = std::move(data_.front());
    data_.pop_front();
    return s;
  }
  size_t dataQueued() {
    std::lock_guard lk(mu_);
    return data_.size();
  }
  int pings() const { return pings_.load(); }
  int pongs() const { return pongs_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  void run() {
    FrameReader fr;
    for (;;) {
      while (auto p = fr.next()) {
        switch (classifyFrame(*p)) {
          case FrameKind::Ping:
            pings_++;
            if (answerPings_) send(kPong);
            break;
          case FrameKind::Pong:
            pongs_++;
            break;
          case FrameKind::Empty:
            break;
          case FrameKind::Data: {
            std::lock_guard lk(mu_);
            data_.push_back(textOf(*p));
            cv_.notify_all();
            break;
          }
        }
      }
      auto n = c_->read(fr.space());
      if (!n) break;
      fr.commit(*n);
    }
    ended_ = true;
  }

  ConnPtr c_;
  bool answerPings_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> data_;
  std::atomic<int> pings_{0}, pongs_{0};
  std::atomic<bool> ended_{false};
  std::thread task_;
};

// A dialer whose connections are pipes; the relay ends come out of
// `accepted`. It can be told to fail, or to take a while (on the context's
// clock) before answering.
class PipeDialer final : public Dialer {
 public:
  explicit PipeDialer(std::string name, size_t pipeCapacity = 256 * 1024)
      : name_(std::move(name)), cap_(pipeCapacity) {}
  Result<ConnPtr> DialContext(const ContextPtr& ctx) override {
    dials_++;
    if (delay_.count() > 0 && !ctx->sleep(delay_)) return fail(ctx->err());
    if (failing_.load()) return fail(sysError("dial pipe " + name_, ECONNREFUSED));
    auto [a, b] = makePipe(cap_);
    accepted.trySend(b);
    return ConnPtr(std::make_shared<NamedConn>(a, "agent", name_, afterWrite_));
  }
  std::string Label() const override { return "pipe to " + name_; }

  std::shared_ptr<FakeRelay> nextRelay(bool answerPings = false) {
    auto c = accepted.recvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!c) return nullptr;
    return std::make_shared<FakeRelay>(*c, answerPings);
  }
  int dials() const { return dials_.load(); }
  void setFailing(bool f) { failing_ = f; }
  void setDelay(Duration d) { delay_ = d; }
  // For the connections dialled from now on.
  void setAfterWrite(NamedConn::AfterWrite f) { afterWrite_ = std::move(f); }

  Channel<ConnPtr> accepted{64};

 private:
  std::string name_;
  size_t cap_;
  std::atomic<int> dials_{0};
  std::atomic<bool> failing_{false};
  Duration delay_{0};
  NamedConn::AfterWrite afterWrite_;
};

}  // namespace qv::tunnel::testing
