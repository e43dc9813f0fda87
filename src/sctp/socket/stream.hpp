// One SCTP stream of an association as the application sees it: messages in,
// messages out, read deadlines, a buffered-amount low-water callback. It is
// also a qv::Conn, so byte-stream code (the multiplexer's read buffer, tests
// written against connections) can run over it; each write is one message,
// each read returns one message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/conn.hpp"
#include "core/log.hpp"
#include "sctp/rx/reassembly_queue.hpp"

namespace qv::sctp {

class Association;

enum : uint8_t {
  ReliabilityTypeReliable = 0,
  ReliabilityTypeRexmit = 1,
  ReliabilityTypeTimed = 2,
};

enum StreamState : int {
  StreamStateOpen = 0,
  StreamStateClosing = 1,
  StreamStateClosed = 2,
};
// "open", "closing", "closed" or "unknown".
const char* String(StreamState s);

// Bytes queued in the association (pending plus in flight) at which writers
// wait.
inline constexpr size_t kWriteBackPressureBytes = 1000000;

class Stream final : public qv::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::weak_ptr<Association> a, uint16_t streamIdentifier, std::shared_ptr<LeveledLogger> log, std::string name,
         std::shared_ptr<Clock> clock, uint32_t maxPayloadSize);
  ~Stream() override;

  // ---- application side ------------------------------------------------
  Result<size_t> Read(std::span<uint8_t> buf);
  // (count, payload protocol identifier).
  Result<std::pair<size_t, PayloadProtocolIdentifier>> ReadSCTP(std::span<uint8_t> buf);
  Result<size_t> Write(std::span<const uint8_t> msg);
  Result<size_t> WriteSCTP(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi);
  Error Close();
  // kNoDeadline (or the zero time point) removes the deadline.
  Error SetReadDeadline(TimePoint t);
  void SetReliabilityParams(bool unordered, uint8_t reliabilityType, uint32_t reliabilityValue);
  void SetDefaultPayloadType(PayloadProtocolIdentifier ppi) {
    defaultPayloadType_.store(static_cast<uint32_t>(ppi), std::memory_order_relaxed);
  }
  PayloadProtocolIdentifier defaultPayloadType() const {
    return static_cast<PayloadProtocolIdentifier>(defaultPayloadType_.load(std::memory_order_relaxed));
  }
  StreamState State() const;
  uint16_t StreamIdentifier() const { return streamIdentifier_; }
  uint64_t BufferedAmount() const;
  uint64_t BufferedAmountLowThreshold() const;
  void SetBufferedAmountLowThreshold(uint64_t th);
  void OnBufferedAmountLow(std::function<void()> f);
  const std::string& name() const { return name_; }

  // True when a read would return at once (a message or an error).
  bool readReady() const;

  // ---- qv::Conn ----------------------------------------------------------
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // True when a write of n bytes (one message) would not wait for the
  // association to send what it holds, or would fail at once.
  bool canWriteWithoutWaiting(size_t n) const override;
  // Unlike Close (which leaves reads open until the peer resets its side),
  // closing the connection ends reads at once: pending and later reads fail
  // with ErrClosed once the queued messages are read.
  Error close() override;
  Error setReadDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override;
  Addr remoteAddr() const override;

  // ---- association side ------------------------------------------------
  // Queues a received chunk; true when the stream has become readable.
  // Without `notify` a waiting reader is left for notifyReadable().
  bool handleData(const payloadDataPtr& c, bool notify = true);
  void notifyReadable() { readNotifier_.notify_one(); }
  uint64_t getNumBytesInReassemblyQueue() const { return reassemblyQueue_.getNumBytes(); }
  void onBufferReleased(uint64_t n);
  void onInboundStreamReset();
  void handleForwardTSNForOrdered(uint16_t ssn);
  void handleForwardTSNForUnordered(uint32_t newCumulativeTSN);
  // The association ended: reads return err once the queue is drained.
  void endWithError(const Error& err);
  // Reliability settings read by the association when it sends a chunk.
  void reliability(uint8_t& type, uint32_t& value) const;

 private:
  // Cuts msg into DATA chunks, appended to `chunks`.
  void packetize(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi, std::vector<payloadDataPtr>& chunks);
  void cancelReadDeadlineLocked();

  std::weak_ptr<Association> association_;
  const uint16_t streamIdentifier_;
  std::shared_ptr<LeveledLogger> log_;
  const std::string name_;
  std::shared_ptr<Clock> clock_;
  const uint32_t maxPayloadSize_;
  std::atomic<uint32_t> defaultPayloadType_{0};

  mutable std::mutex lock_;
  std::condition_variable readNotifier_;
  reassemblyQueue reassemblyQueue_;
  uint16_t sequenceNumber_ = 0;
  Error readErr_;
  // The pending read-deadline timer and a token that tells a fired timer
  // whether it is still the current one.
  TimerHandle readTimeout_;
  uint64_t readTimeoutGen_ = 0;
  bool unordered_ = false;
  uint8_t reliabilityType_ = ReliabilityTypeReliable;
  uint32_t reliabilityValue_ = 0;
  uint64_t bufferedAmount_ = 0;
  uint64_t bufferedAmountLow_ = 0;
  std::function<void()> onBufferedAmountLow_;
  StreamState state_ = StreamStateOpen;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace qv::sctp
