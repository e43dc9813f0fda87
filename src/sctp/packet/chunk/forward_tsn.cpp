/*
 * Parses, writes and prints a FORWARD TSN, whose value is a 4-byte TSN followed by 4-byte stream
 * entries.
 */
#include "sctp/packet/chunk/forward_tsn.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkForwardTSN::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (raw.size() < newCumulativeTSNLength) return ErrChunkTooShort;
  const uint8_t* p = raw.data();
  newCumulativeTSN = getU32(p);
  streams.clear();
  size_t off = newCumulativeTSNLength;
  const size_t rest = raw.size() - off;
  // The entries must fill the rest exactly: a 12-byte value leaves 8 bytes, hence two streams,
  // while a 10-byte value leaves 6 and fails. This also keeps the loop's reads inside raw.
  if (rest % forwardTSNStreamLength != 0) return Error::wrap(ErrMarshalStreamFailed, Error(ErrChunkTooShort));
  streams.reserve(rest / forwardTSNStreamLength);
  for (; off < raw.size(); off += forwardTSNStreamLength)
    streams.push_back({getU16(p + off), getU16(p + off + 2)});
  return {};
}

Error chunkForwardTSN::marshalTo(Bytes& out) const {
  // valueLength counts the streams, so the Length is right from the start and needs no later
  // patch.
  if (Error e = marshalChunkHeader(out, ctForwardTSN, flags, static_cast<size_t>(valueLength()))) return e;
  putU32(out, newCumulativeTSN);
  for (const auto& s : streams) {
    putU16(out, s.identifier);
    putU16(out, s.sequence);
  }
  return {};
}

std::string chunkForwardTSN::String() const {
  std::string s = strprintf("New Cumulative TSN: %u\n", newCumulativeTSN);
  for (const auto& st : streams)
    s += strprintf(" - si=%u, ssn=%u\n", static_cast<unsigned>(st.identifier), static_cast<unsigned>(st.sequence));
  return s;
}

}  // namespace qv::sctp
