// DATA chunks handed over by streams and not yet sent. Unordered messages go
// first; once the first fragment of a message is taken, the rest of that
// message follows before anything else.
#pragma once

#include <deque>

#include "core/error.hpp"
#include "sctp/packet/chunk/payload_data.hpp"

namespace qv::sctp {

using payloadDataPtr = std::shared_ptr<chunkPayloadData>;

class pendingQueue {
 public:
  void push(payloadDataPtr c);
  // The next chunk to send, or null.
  chunkPayloadData* peek() const;
  const payloadDataPtr& peekPtr() const;
  // Removes the head that peek() returned; it must be c.
  Error pop(const chunkPayloadData* c);
  size_t getNumBytes() const { return nBytes_; }
  size_t size() const { return unorderedQueue_.size() + orderedQueue_.size(); }
  bool empty() const { return size() == 0; }

 private:
  const std::deque<payloadDataPtr>* selectedQueue() const;

  std::deque<payloadDataPtr> unorderedQueue_;
  std::deque<payloadDataPtr> orderedQueue_;
  size_t nBytes_ = 0;
  // A message is being taken fragment by fragment.
  bool selected_ = false;
  bool unorderedIsSelected_ = false;
};

}  // namespace qv::sctp
