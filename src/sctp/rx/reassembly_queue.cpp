/*
 * Sorts incoming chunks into messages and hands the messages out whole. An ordered chunk joins the
 * set of its stream sequence number, while unordered fragments share one list sorted by TSN, from
 * which a complete run is cut out and queued. read takes finished unordered messages first, then
 * the front ordered set once its number is due; the forwardTSN methods drop fragments that will
 * not be completed. nBytes_ rises in push and falls in read or on a drop, and emptied chunk lists
 * return to a spare pool.
 */
#include "sctp/rx/reassembly_queue.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "sctp/common/util.hpp"

namespace qv::sctp {

namespace {
bool tsnLess(const payloadDataPtr& a, const payloadDataPtr& b) { return sna32LT(a->tsn, b->tsn); }
}  // namespace

bool chunkSet::push(const payloadDataPtr& c, bool* added) {
  if (added) *added = false;
  // The first fragment of a longer message: room for a few at once rather
  // than growing one by one.
  if (chunks.empty() && !c->endingFragment) chunks.reserve(16);
  // Chunks nearly always arrive in TSN order: insert from the back.
  auto it = chunks.end();
  while (it != chunks.begin()) {
    auto prev = std::prev(it);
    if ((*prev)->tsn == c->tsn) return false;
    if (sna32LT((*prev)->tsn, c->tsn)) break;
    it = prev;
  }
  chunks.insert(it, c);
  if (added) *added = true;
  return isComplete();
}

bool chunkSet::isComplete() const {
  if (chunks.empty()) return false;
  if (!chunks.front()->beginningFragment) return false;
  if (!chunks.back()->endingFragment) return false;
  uint32_t last = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // A message is a run of consecutive TSNs, so a hole means a fragment is still on its way. The
    // unsigned addition carries the run over the wrap from 4294967295 to 0.
    if (i > 0 && chunks[i]->tsn != last + 1) return false;
    last = chunks[i]->tsn;
  }
  return true;
}

void reassemblyQueue::subtractNumBytes(uint64_t n) {
  uint64_t cur = nBytes_.load(std::memory_order_relaxed);
  for (;;) {
    // The total stops at zero instead of wrapping. The loop is needed because another thread may
    // change the counter between load and exchange; a failed exchange reloads cur.
    uint64_t next = cur >= n ? cur - n : 0;
    if (nBytes_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

namespace {
// About as many messages as one batch of received packets brings.
constexpr size_t kMaxSpareLists = 64;
}  // namespace

std::vector<payloadDataPtr> reassemblyQueue::takeList() {
  if (spareLists_.empty()) return {};
  auto l = std::move(spareLists_.back());
  spareLists_.pop_back();
  return l;
}

void reassemblyQueue::giveBack(std::vector<payloadDataPtr>& list) {
  // Clearing drops the references to the chunks but keeps the capacity, which is what makes the
  // list worth storing.
  list.clear();
  if (spareLists_.size() < kMaxSpareLists && list.capacity() != 0) spareLists_.push_back(std::move(list));
}

bool reassemblyQueue::push(const payloadDataPtr& c) {
  if (c->streamIdentifier != si_) return false;

  if (c->unordered) {
    auto it = std::upper_bound(unorderedChunks_.begin(), unorderedChunks_.end(), c, tsnLess);
    unorderedChunks_.insert(it, c);
    addNumBytes(c->userData.size());
    return findCompleteUnorderedChunkSet();
  }

  // The message was already delivered or skipped; a new set for it would sit at the front of
  // ordered_. The chunk's bytes are not counted.
  if (sna16LT(c->streamSequenceNumber, nextSSN_)) return false;

  // Find the set of this ssn, searching from the back where new sets land.
  auto it = ordered_.end();
  while (it != ordered_.begin()) {
    auto prev = std::prev(it);
    if (prev->ssn == c->streamSequenceNumber) {
      bool added = false;
      bool complete = prev->push(c, &added);
      if (added) addNumBytes(c->userData.size());
      return complete;
    }
    if (sna16LT(prev->ssn, c->streamSequenceNumber)) break;
    it = prev;
  }
  auto pos = ordered_.emplace(it, c->streamSequenceNumber, c->payloadType);
  pos->chunks = takeList();
  pos->push(c);
  addNumBytes(c->userData.size());
  return pos->isComplete();
}

bool reassemblyQueue::findCompleteUnorderedChunkSet() {
  int startIdx = -1;
  size_t nChunks = 0;
  uint32_t lastTSN = 0;
  bool found = false;
  // Example: for TSNs 5 (beginning), 6, 8 (beginning) and 9 (ending), the run starts at 5,
  // restarts at 8 and ends at 9, so 8 and 9 are taken while 5 and 6 stay for a later call.
  for (size_t i = 0; i < unorderedChunks_.size(); ++i) {
    const auto& c = unorderedChunks_[i];
    if (c->beginningFragment) {
      startIdx = static_cast<int>(i);
      nChunks = 1;
      lastTSN = c->tsn;
      if (c->endingFragment) {
        found = true;
        break;
      }
      continue;
    }
    if (startIdx < 0) continue;
    if (c->tsn != lastTSN + 1) {
      startIdx = -1;
      continue;
    }
    lastTSN = c->tsn;
    ++nChunks;
    if (c->endingFragment) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  auto first = unorderedChunks_.begin() + startIdx;
  chunkSet cset(0, (*first)->payloadType);
  cset.chunks = takeList();
  cset.chunks.assign(first, first + static_cast<ptrdiff_t>(nChunks));
  unorderedChunks_.erase(first, first + static_cast<ptrdiff_t>(nChunks));
  unordered_.push_back(std::move(cset));
  return true;
}

bool reassemblyQueue::isReadable() const {
  if (!unordered_.empty()) return true;
  if (!ordered_.empty()) {
    const auto& cset = ordered_.front();
    if (cset.isComplete() && sna16LTE(cset.ssn, nextSSN_)) return true;
  }
  return false;
}

reassemblyRead reassemblyQueue::read(std::span<uint8_t> buf) {
  reassemblyRead r;
  std::optional<chunkSet> cset;
  if (!unordered_.empty()) {
    cset.emplace(std::move(unordered_.front()));
    unordered_.pop_front();
  } else {
    if (ordered_.empty() || !ordered_.front().isComplete() || sna16GT(ordered_.front().ssn, nextSSN_)) {
      r.status = reassemblyRead::Status::nothing;
      return r;
    }
    cset.emplace(std::move(ordered_.front()));
    ordered_.pop_front();
    // Only the expected message moves the counter. An older one, kept complete when
    // forwardTSNForOrdered moved nextSSN_ past it, must not.
    if (cset->ssn == nextSSN_) ++nextSSN_;
  }
  size_t n = 0;
  bool overflow = false;
  for (const auto& c : cset->chunks) {
    size_t len = c->userData.size();
    subtractNumBytes(len);
    // The loop goes on after the buffer is full, because the whole message is dropped and the
    // bytes of its remaining chunks must still leave the total.
    if (overflow) continue;
    size_t room = buf.size() - n;
    size_t take = std::min(room, len);
    if (take > 0) std::memcpy(buf.data() + n, c->userData.data(), take);
    n += take;
    if (take < len) overflow = true;
  }
  r.n = n;
  r.ppi = cset->ppi;
  if (overflow) r.status = reassemblyRead::Status::shortBuffer;
  giveBack(cset->chunks);
  return r;
}

void reassemblyQueue::forwardTSNForOrdered(uint16_t lastSSN) {
  for (auto it = ordered_.begin(); it != ordered_.end();) {
    // Complete messages at or below lastSSN stay: read still delivers them, since it accepts
    // numbers up to nextSSN_. Incomplete ones would block the front of the queue.
    if (sna16LTE(it->ssn, lastSSN) && !it->isComplete()) {
      for (const auto& c : it->chunks) subtractNumBytes(c->userData.size());
      it = ordered_.erase(it);
    } else {
      ++it;
    }
  }
  // With nextSSN_ 4 and lastSSN 6 the next message is 7. The test keeps an old FORWARD TSN from
  // moving the counter back.
  if (sna16LTE(nextSSN_, lastSSN)) nextSSN_ = static_cast<uint16_t>(lastSSN + 1);
}

void reassemblyQueue::forwardTSNForUnordered(uint32_t newCumulativeTSN) {
  // The list is in TSN order, so the fragments to drop are a prefix and the scan stops at the
  // first newer one.
  size_t k = 0;
  for (; k < unorderedChunks_.size(); ++k) {
    if (sna32GT(unorderedChunks_[k]->tsn, newCumulativeTSN)) break;
    subtractNumBytes(unorderedChunks_[k]->userData.size());
  }
  unorderedChunks_.erase(unorderedChunks_.begin(), unorderedChunks_.begin() + static_cast<ptrdiff_t>(k));
}

}  // namespace qv::sctp
