#include "tunnel/buf_backed.hpp"

#include <algorithm>
#include <cstring>

namespace qv::tunnel {

BufferBackedIOReadWriteCloser::BufferBackedIOReadWriteCloser(ConnPtr stream, std::shared_ptr<Clock> clock)
    : stream_(std::move(stream)), clock_(std::move(clock)) {}

Result<size_t> BufferBackedIOReadWriteCloser::readMessage(std::span<uint8_t> into) {
  for (;;) {
    if (closed_.load()) return fail(ErrClosed);
    auto n = stream_->read(into);
    if (n || !n.error().is(ErrShortBuffer)) return n;
    // Waits 10 ms (cut short by Close) and asks again.
    std::unique_lock lk(sleepMu_);
    clock_->waitUntil(sleepCv_, lk, clock_->now() + kShortBufferRetry, [&] { return closed_.load(); });
  }
}

Result<size_t> BufferBackedIOReadWriteCloser::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard lk(readMu_);
  if (r_ == w_) {
    // Nothing buffered: a caller's buffer at least as large as ours takes
    // the message directly.
    if (buf.size() >= kBufferSize) return readMessage(buf);
    r_ = w_ = 0;
    auto n = readMessage(std::span<uint8_t>(buf_.get(), kBufferSize));
    if (!n) return n;
    w_ = *n;
  }
  size_t k = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.get() + r_, k);
  r_ += k;
  return k;
}

Error BufferBackedIOReadWriteCloser::close() {
  {
    std::lock_guard lk(sleepMu_);
    closed_ = true;
  }
  sleepCv_.notify_all();
  return stream_->close();
}

}  // namespace qv::tunnel
