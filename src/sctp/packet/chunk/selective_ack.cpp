/*
 * Translates a selective acknowledgement between its wire form and its fields. The value is a
 * 12-byte fixed part that ends in two counts, followed by that many gap ack blocks and then that
 * many duplicate TSNs, 4 bytes each. Parsing and marshalling must keep the same order, since
 * nothing but the counts marks where one list ends and the other begins.
 */
#include "sctp/packet/chunk/selective_ack.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string gapAckBlock::String() const {
  return strprintf("%u - %u", static_cast<unsigned>(start), static_cast<unsigned>(end));
}

Error chunkSelectiveAck::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctSack)
    return Error::withDetail(ErrChunkTypeNotSack, strprintf("actually is %s", sctp::String(typ).c_str()));
  if (raw.size() < selectiveAckHeaderSize)
    return Error::withDetail(ErrSackSizeNotLargeEnoughInfo,
                             strprintf("%zu remaining, needs %zu bytes", raw.size(), selectiveAckHeaderSize));
  const uint8_t* p = raw.data();
  cumulativeTSNAck = getU32(p);
  advertisedReceiverWindowCredit = getU32(p + 4);
  const size_t nBlocks = getU16(p + 8);
  const size_t nDups = getU16(p + 10);
  // An exact match is required: 2 blocks and 1 duplicate need 12 + 4 * 3 = 24 bytes. The check
  // also keeps the two loops below inside raw, as they do no bounds checks of their own.
  if (raw.size() != selectiveAckHeaderSize + 4 * (nBlocks + nDups)) return ErrSackSizeNotMatchPredicted;
  gapAckBlocks.resize(nBlocks);
  duplicateTSN.resize(nDups);
  size_t off = selectiveAckHeaderSize;
  for (auto& b : gapAckBlocks) {
    b.start = getU16(p + off);
    b.end = getU16(p + off + 2);
    off += 4;
  }
  for (auto& d : duplicateTSN) {
    d = getU32(p + off);
    off += 4;
  }
  return {};
}

Error chunkSelectiveAck::marshalTo(Bytes& out) const {
  // Both counts are written as 16-bit fields, so the casts below would cut short the count of a
  // longer list.
  if (gapAckBlocks.size() > 0xFFFF || duplicateTSN.size() > 0xFFFF)
    return Error::withDetail(ErrChunkValueTooLong, "too many gap ack blocks or duplicate TSNs");
  if (Error e = marshalChunkHeader(out, ctSack, flags, static_cast<size_t>(valueLength()))) return e;
  putU32(out, cumulativeTSNAck);
  putU32(out, advertisedReceiverWindowCredit);
  putU16(out, static_cast<uint16_t>(gapAckBlocks.size()));
  putU16(out, static_cast<uint16_t>(duplicateTSN.size()));
  for (const auto& b : gapAckBlocks) {
    putU16(out, b.start);
    putU16(out, b.end);
  }
  for (uint32_t d : duplicateTSN) putU32(out, d);
  return {};
}

std::string chunkSelectiveAck::String() const {
  std::string dups = "[";
  for (size_t i = 0; i < duplicateTSN.size(); i++) {
    if (i) dups += ' ';
    dups += strprintf("%u", duplicateTSN[i]);
  }
  dups += ']';
  std::string res =
      strprintf("SACK cumTsnAck=%u arwnd=%u dupTsn=%s", cumulativeTSNAck, advertisedReceiverWindowCredit, dups.c_str());
  for (const auto& b : gapAckBlocks) res += "\n gap ack: " + b.String();
  return res;
}

}  // namespace qv::sctp
