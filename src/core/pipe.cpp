/*
 * Joins two connection ends through two shared one-way byte queues: what one end writes, the other
 * reads. Each queue has its own mutex and condition variable, on which readers wait for data,
 * writers for room, and both for a close or a changed deadline. So whatever alters a queue's state
 * or a deadline does it under that queue's lock and then notifies. Bytes still buffered when the
 * writer closes can be read before the end of the stream is reported.
 */
#include "core/pipe.hpp"

#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv {
namespace {

// Buffered bytes of one direction: a ring that grows with use up to the
// pipe's capacity (a byte deque cost an allocation per 512 bytes).
struct Ring {
  std::vector<uint8_t> mem;
  size_t head = 0, len = 0;

  bool empty() const { return len == 0; }
  size_t size() const { return len; }
  size_t take(uint8_t* out, size_t n) {
    n = std::min(n, len);
    if (n == 0) return 0;
    // The held bytes may run past the end of mem and go on at its start. With a size of 10, head 8
    // and n 5, first is 2: two bytes come from the end and three from the front.
    size_t first = std::min(n, mem.size() - head);
    std::memcpy(out, mem.data() + head, first);
    std::memcpy(out + first, mem.data(), n - first);
    head = (head + n) % mem.size();
    len -= n;
    if (len == 0) head = 0;
    return n;
  }
  // Adds up to n bytes without going past `cap`; returns how many.
  size_t put(const uint8_t* in, size_t n, size_t cap) {
    n = std::min(n, cap - len);
    if (n == 0) return 0;
    // With 4096 bytes of memory, all held, and 100 more coming, this asks for max(4196, 8192,
    // 4096) = 8192. Limiting it to cap still leaves room, since n was cut to cap - len above.
    if (len + n > mem.size()) grow(std::min(cap, std::max({len + n, mem.size() * 2, size_t{4096}})));
    size_t tail = (head + len) % mem.size();
    size_t first = std::min(n, mem.size() - tail);
    std::memcpy(mem.data() + tail, in, first);
    std::memcpy(mem.data(), in + first, n - first);
    len += n;
    return n;
  }
  void grow(size_t to) {
    std::vector<uint8_t> bigger(to);
    size_t n = len;
    // take() unrolls the old ring into the front of the new memory but also empties it, so len is
    // saved before and put back after.
    take(bigger.data(), n);
    mem.swap(bigger);
    head = 0;
    len = n;
  }
};

struct Half {
  std::mutex mu;
  std::condition_variable cv;
  Ring buf;
  bool writerClosed = false;  // no more data will come
  bool readerClosed = false;  // nobody will read
};

struct Shared {
  Half ab, ba;  // a writes into ab and reads ba
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, bool isA, size_t cap, std::shared_ptr<Clock> clock)
      : s_(std::move(s)), in_(isA ? s_->ba : s_->ab), out_(isA ? s_->ab : s_->ba), cap_(cap), clock_(std::move(clock)),
        name_(isA ? "pipe-a" : "pipe-b"), peer_(isA ? "pipe-b" : "pipe-a") {}
  ~PipeEnd() override { close(); }

  Result<size_t> read(std::span<uint8_t> b) override {
    if (b.empty()) return 0;
    std::unique_lock lk(in_.mu);
    for (;;) {
      if (in_.readerClosed) return fail(ErrClosed);
      if (!in_.buf.empty()) break;
      // Reached only once the buffer is empty, so a closing writer loses nothing; a passed
      // deadline likewise fails a read only when there is nothing to hand out.
      if (in_.writerClosed) return fail(ErrEOF);
      if (readDl_ <= clock_->now()) return fail(ErrTimeout);
      // A deadline set while waiting ends this wait, so the next one runs
      // against it (a read blocked without a deadline must still time out).
      const TimePoint dl = readDl_;
      clock_->waitUntil(in_.cv, lk, dl, [&] {
        return in_.readerClosed || in_.writerClosed || !in_.buf.empty() || readDl_ != dl || dl <= clock_->now();
      });
    }
    size_t n = in_.buf.take(b.data(), b.size());
    in_.cv.notify_all();
    return n;
  }

  Result<size_t> write(std::span<const uint8_t> b) override {
    size_t done = 0;
    std::unique_lock lk(out_.mu);
    while (done < b.size()) {
      if (out_.writerClosed) return fail(ErrClosed);
      if (out_.readerClosed) return fail(Error::withText(ErrClosed, "io: read/write on closed pipe"));
      if (writeDl_ <= clock_->now()) return fail(ErrTimeout);
      if (out_.buf.size() >= cap_) {
        const TimePoint dl = writeDl_;
        clock_->waitUntil(out_.cv, lk, dl, [&] {
          return out_.writerClosed || out_.readerClosed || out_.buf.size() < cap_ || writeDl_ != dl ||
                 dl <= clock_->now();
        });
        continue;
      }
      done += out_.buf.put(b.data() + done, b.size() - done, cap_);
      out_.cv.notify_all();
    }
    return done;
  }

  bool canWriteWithoutWaiting(size_t n) const override {
    std::lock_guard lk(out_.mu);
    // True also when write() would fail at once, since the question is only whether it would
    // block.
    return out_.writerClosed || out_.readerClosed || writeDl_ <= clock_->now() || out_.buf.size() + n <= cap_;
  }

  Error close() override {
    bool was;
    {
      // The two locks are taken one after the other, never together, so two ends closing at once
      // cannot deadlock.
      std::lock_guard lk(in_.mu);
      was = in_.readerClosed;
      in_.readerClosed = true;
      in_.cv.notify_all();
    }
    {
      std::lock_guard lk(out_.mu);
      out_.writerClosed = true;
      out_.cv.notify_all();
    }
    return was ? Error(ErrClosed) : Error();
  }

  Error setReadDeadline(TimePoint t) override {
    std::lock_guard lk(in_.mu);
    readDl_ = t;
    in_.cv.notify_all();
    return {};
  }
  Error setWriteDeadline(TimePoint t) override {
    std::lock_guard lk(out_.mu);
    writeDl_ = t;
    out_.cv.notify_all();
    return {};
  }
  Addr localAddr() const override { return {"pipe", name_}; }
  Addr remoteAddr() const override { return {"pipe", peer_}; }

 private:
  std::shared_ptr<Shared> s_;
  Half& in_;
  Half& out_;
  size_t cap_;
  std::shared_ptr<Clock> clock_;
  TimePoint readDl_ = kNoDeadline;   // guarded by in_.mu
  TimePoint writeDl_ = kNoDeadline;  // guarded by out_.mu
  std::string name_, peer_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> makePipe(size_t capacity, std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<Shared>();
  // A capacity of 0 would leave write() waiting for room that never comes.
  if (capacity == 0) capacity = 1;
  return {std::make_shared<PipeEnd>(s, true, capacity, clock), std::make_shared<PipeEnd>(s, false, capacity, clock)};
}

}  // namespace qv
