// BufferBackedIOReadWriteCloser: a byte-stream view of a message-oriented
// stream (the SCTP stream under the multiplexer). Each underlying read
// fetches one whole message into a 64,000-byte buffer; Write and Close go
// straight to the stream (one write, one message).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "core/conn.hpp"

namespace qv::tunnel {

class BufferBackedIOReadWriteCloser final : public Conn, public WrappingConn {
 public:
  static constexpr size_t kBufferSize = 64000;
  static constexpr Duration kShortBufferRetry = std::chrono::milliseconds(10);

  explicit BufferBackedIOReadWriteCloser(ConnPtr stream, std::shared_ptr<Clock> clock = realClock());

  // Reads through the buffer. When the stream refuses a read because the
  // buffer offered is smaller than its next message (ErrShortBuffer), waits
  // 10 ms and tries again, until Close.
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override { return stream_->write(buf); }
  bool canWriteWithoutWaiting(size_t n) const override { return stream_->canWriteWithoutWaiting(n); }
  Error close() override;
  Error setReadDeadline(TimePoint t) override { return stream_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return stream_->setWriteDeadline(t); }
  Addr localAddr() const override { return stream_->localAddr(); }
  Addr remoteAddr() const override { return stream_->remoteAddr(); }
  ConnPtr underlying() const override { return stream_; }

 private:
  // One message from the stream into `into`, retrying short-buffer refusals.
  Result<size_t> readMessage(std::span<uint8_t> into);

  ConnPtr stream_;
  std::shared_ptr<Clock> clock_;
  std::mutex readMu_;
  // Not zero-filled: its pages become resident only as messages reach them.
  std::unique_ptr<uint8_t[]> buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  size_t r_ = 0, w_ = 0;  // unread bytes are buf_[r_, w_)
  std::atomic<bool> closed_{false};
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
};

}  // namespace qv::tunnel
