// Received DATA chunks of one stream, collected until whole messages are
// present. Ordered messages are delivered by stream sequence number,
// unordered ones as soon as they are complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sctp/packet/chunk/payload_data.hpp"

namespace qv::sctp {

using payloadDataPtr = std::shared_ptr<chunkPayloadData>;

// The chunks of one message.
struct chunkSet {
  uint16_t ssn = 0;  // 0 for unordered messages
  PayloadProtocolIdentifier ppi{};
  std::vector<payloadDataPtr> chunks;  // TSN order, no two equal TSNs

  chunkSet(uint16_t s, PayloadProtocolIdentifier p) : ssn(s), ppi(p) {}
  // Adds a chunk; false for a TSN already held. True when now complete.
  bool push(const payloadDataPtr& c, bool* added = nullptr);
  bool isComplete() const;
};

struct reassemblyRead {
  // nothing: no message is ready; shortBuffer: the message was longer than
  // the buffer, which holds its first n bytes, and the rest is gone.
  enum class Status { ok, nothing, shortBuffer };
  Status status = Status::ok;
  size_t n = 0;
  PayloadProtocolIdentifier ppi{};
};

class reassemblyQueue {
 public:
  explicit reassemblyQueue(uint16_t si) : si_(si) {}

  // True when the chunk completed a message.
  bool push(const payloadDataPtr& c);
  bool isReadable() const;
  reassemblyRead read(std::span<uint8_t> buf);

  // FORWARD TSN handling (which one applies is the stream's choice).
  void forwardTSNForOrdered(uint16_t lastSSN);
  void forwardTSNForUnordered(uint32_t newCumulativeTSN);

  uint64_t getNumBytes() const { return nBytes_.load(std::memory_order_relaxed); }
  uint16_t nextSSN() const { return nextSSN_; }
  uint16_t streamIdentifier() const { return si_; }

 private:
  bool findCompleteUnorderedChunkSet();
  void addNumBytes(uint64_t n) { nBytes_.fetch_add(n, std::memory_order_relaxed); }
  void subtractNumBytes(uint64_t n);
  // Chunk lists of delivered messages are kept (up to 64, emptied, with their
  // capacity) for the next messages, so a message costs no allocation of
  // its own list.
  std::vector<payloadDataPtr> takeList();
  void giveBack(std::vector<payloadDataPtr>& list);

  uint16_t si_;
  // The next ordered message to deliver.
  uint16_t nextSSN_ = 0;
  // One set per ordered message seen, sorted by ssn (serial order).
  std::deque<chunkSet> ordered_;
  // Complete unordered messages, first in first out.
  std::deque<chunkSet> unordered_;
  // Unordered fragments not yet part of a complete message, TSN order.
  std::vector<payloadDataPtr> unorderedChunks_;
  // User-data bytes held; read without the stream lock by the association.
  std::atomic<uint64_t> nBytes_{0};
  std::vector<std::vector<payloadDataPtr>> spareLists_;
};

}  // namespace qv::sctp
