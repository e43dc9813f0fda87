/*
 * Keeps chunks in a deque where slot i stands for TSN base_ + i, with null pointers for the TSNs
 * not held. A chunk enters through push or pushNoCheck, which pads the ring with nulls as far as
 * its slot, and leaves through pop, which takes only the front and then trims nulls, so a ring
 * that is not empty starts with a chunk. Duplicates gather in a list of their own until
 * popDuplicates takes it.
 */
#include "sctp/rx/payload_queue.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

namespace {
// Duplicates beyond this many per SACK are not reported (RFC 9260 allows
// reporting a subset); it bounds memory against a flood of repeats.
constexpr size_t kMaxDupTSNs = 64;
}  // namespace

bool payloadQueue::canPush(const chunkPayloadData& c, uint32_t cumulativeTSN, uint32_t maxTSNOffset) const {
  if (get(c.tsn) != nullptr) return false;
  // With cumulativeTSN 100 and maxTSNOffset 50, the TSNs 101 to 149 pass. The comparisons use
  // serial arithmetic, so the window may lie across the wrap to 0.
  if (sna32LTE(c.tsn, cumulativeTSN)) return false;
  if (sna32GTE(c.tsn, cumulativeTSN + maxTSNOffset)) return false;
  return true;
}

bool payloadQueue::push(const payloadDataPtr& c, uint32_t cumulativeTSN) {
  if (get(c->tsn) != nullptr || sna32LTE(c->tsn, cumulativeTSN)) {
    if (dupTSN_.size() < kMaxDupTSNs) dupTSN_.push_back(c->tsn);
    return false;
  }
  pushNoCheck(c);
  return true;
}

void payloadQueue::pushNoCheck(const payloadDataPtr& c) {
  uint32_t tsn = c->tsn;
  if (ring_.empty()) {
    base_ = tsn;
    ring_.push_back(c);
  } else if (sna32LT(tsn, base_)) {
    // With base_ 10 and tsn 7 the gap is 3: two nulls go in for 9 and 8, then the chunk becomes
    // the front and base_ drops to 7.
    uint32_t gap = base_ - tsn;
    for (uint32_t i = 1; i < gap; ++i) ring_.push_front(nullptr);
    ring_.push_front(c);
    base_ = tsn;
  } else {
    size_t idx = tsn - base_;
    if (idx >= ring_.size()) ring_.resize(idx + 1);
    if (ring_[idx]) {  // replaced: keep the counts right
      nBytes_ -= ring_[idx]->userData.size();
      --count_;
    }
    ring_[idx] = c;
  }
  ++count_;
  nBytes_ += c->userData.size();
}

void payloadQueue::trimFront() {
  while (!ring_.empty() && !ring_.front()) {
    ring_.pop_front();
    ++base_;
  }
}

payloadDataPtr payloadQueue::pop(uint32_t tsn) {
  if (ring_.empty() || tsn != base_) return nullptr;
  payloadDataPtr c = std::move(ring_.front());
  ring_.pop_front();
  ++base_;
  trimFront();
  --count_;
  nBytes_ -= c->userData.size();
  return c;
}

chunkPayloadData* payloadQueue::get(uint32_t tsn) const {
  if (ring_.empty()) return nullptr;
  // A TSN below base_ wraps to a huge offset (9 - 10 gives 4294967295), so the single bound check
  // rejects both sides of the ring.
  uint32_t idx = tsn - base_;
  if (idx >= ring_.size()) return nullptr;
  return ring_[idx].get();
}

payloadDataPtr payloadQueue::getPtr(uint32_t tsn) const {
  if (ring_.empty()) return nullptr;
  uint32_t idx = tsn - base_;
  if (idx >= ring_.size()) return nullptr;
  return ring_[idx];
}

std::vector<uint32_t> payloadQueue::popDuplicates() {
  std::vector<uint32_t> d;
  d.swap(dupTSN_);
  return d;
}

std::vector<gapAckBlock> payloadQueue::getGapAckBlocks(uint32_t cumulativeTSN) const {
  std::vector<gapAckBlock> blocks;
  bool open = false;
  gapAckBlock b{};
  for (size_t i = 0; i < ring_.size(); ++i) {
    // Blocks are offsets from the cumulative TSN: with 10 acknowledged and 12, 13 and 15 held, the
    // result is 2-3 and 5-5.
    uint16_t off = static_cast<uint16_t>(base_ + static_cast<uint32_t>(i) - cumulativeTSN);
    if (ring_[i]) {
      if (!open) {
        b.start = off;
        open = true;
      }
      b.end = off;
    } else if (open) {
      blocks.push_back(b);
      open = false;
    }
  }
  if (open) blocks.push_back(b);
  return blocks;
}

std::string payloadQueue::getGapAckBlocksString(uint32_t cumulativeTSN) const {
  std::string s = strprintf("cumTSN=%u", cumulativeTSN);
  for (const auto& b : getGapAckBlocks(cumulativeTSN)) s += strprintf(",%u-%u", b.start, b.end);
  return s;
}

size_t payloadQueue::markAsAcked(uint32_t tsn) {
  auto* c = get(tsn);
  if (!c) return 0;
  c->acked = true;
  c->retransmit = false;
  size_t n = c->userData.size();
  // The bytes leave the total here and the data is replaced, so a later pop does not subtract them
  // again. The chunk keeps its slot and still counts in size().
  nBytes_ -= n;
  c->userData = SharedBytes();
  return n;
}

std::optional<uint32_t> payloadQueue::getLastTSNReceived() const {
  if (ring_.empty()) return std::nullopt;
  return base_ + static_cast<uint32_t>(ring_.size() - 1);
}

std::optional<uint32_t> payloadQueue::lowestTSN() const {
  if (ring_.empty()) return std::nullopt;
  return base_;
}

void payloadQueue::markAllToRetrasmit() {
  for (auto& c : ring_)
    if (c && !c->acked && !c->abandoned()) c->retransmit = true;
}

}  // namespace qv::sctp
