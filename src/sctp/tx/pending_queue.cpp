/*
 * Holds chunks in two first-in-first-out deques and picks which goes next. Between messages the
 * unordered one wins if it has anything; popping a first fragment that is not also the last pins
 * its deque until the ending fragment leaves. pop repeats the choice peek made, so an unordered
 * push between the two can make it fail.
 */
#include "sctp/tx/pending_queue.hpp"

#include "sctp/socket/engine_errors.hpp"

namespace qv::sctp {

namespace {
// Returned by reference for an empty queue, so it must outlive the call.
const payloadDataPtr kNull;
}

void pendingQueue::push(payloadDataPtr c) {
  nBytes_ += c->userData.size();
  if (c->unordered)
    unorderedQueue_.push_back(std::move(c));
  else
    orderedQueue_.push_back(std::move(c));
}

const std::deque<payloadDataPtr>* pendingQueue::selectedQueue() const {
  if (selected_) return unorderedIsSelected_ ? &unorderedQueue_ : &orderedQueue_;
  if (!unorderedQueue_.empty()) return &unorderedQueue_;
  return &orderedQueue_;
}

const payloadDataPtr& pendingQueue::peekPtr() const {
  const auto* q = selectedQueue();
  return q->empty() ? kNull : q->front();
}

chunkPayloadData* pendingQueue::peek() const { return peekPtr().get(); }

Error pendingQueue::pop(const chunkPayloadData* c) {
  bool fromUnordered = selected_ ? unorderedIsSelected_ : !unorderedQueue_.empty();
  auto& q = fromUnordered ? unorderedQueue_ : orderedQueue_;
  if (q.empty() || q.front().get() != c)
    return fromUnordered ? Error(ErrUnexpectedChuckPoppedUnordered) : Error(ErrUnexpectedChuckPoppedOrdered);
  if (!selected_) {
    if (!c->beginningFragment) return ErrUnexpectedQState;
    if (!c->endingFragment) {
      selected_ = true;
      unorderedIsSelected_ = fromUnordered;
    }
  } else if (c->endingFragment) {
    selected_ = false;
  }
  // Read before pop_front(), which may release the last reference to c.
  nBytes_ -= c->userData.size();
  q.pop_front();
  return {};
}

}  // namespace qv::sctp
