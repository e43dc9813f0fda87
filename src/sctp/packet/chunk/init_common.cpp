/*
 * Reads, writes and prints the 16 fixed bytes and the parameter list of INIT and INIT ACK. Parsing
 * walks the parameters by their header lengths and sorts each into params or unrecognizedParams.
 * Writing uses params alone.
 */
#include "sctp/packet/chunk/init_common.hpp"

#include "core/strfmt.hpp"
#include "sctp/packet/registry.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkInitCommon::unmarshalCommon(const SharedBytes& value) {
  const uint8_t* p = value.data();
  initiateTag = getU32(p);
  advertisedReceiverWindowCredit = getU32(p + 4);
  numOutboundStreams = getU16(p + 8);
  numInboundStreams = getU16(p + 10);
  initialTSN = getU32(p + 12);
  params.clear();
  unrecognizedParams.clear();
  size_t offset = initChunkMinLength;
  const size_t n = value.size();
  // A final remainder of 1 to 3 bytes is ignored.
  while (offset + initOptionalVarHeaderLength <= n) {
    const SharedBytes rest = value.slice(offset);
    paramHeader h;
    if (Error e = h.unmarshal(rest)) return Error::wrap(ErrInitChunkParseParamTypeFailed, e);
    // A length of 6 takes 2 padding bytes and advances by 8. If the last parameter comes without
    // padding, offset passes n and the loop ends.
    const size_t advance = static_cast<size_t>(h.len) + static_cast<size_t>(getPadding(h.len));
    // A known type whose content does not build also lands in unrecognizedParams, so one bad
    // parameter does not fail the chunk.
    if (auto built = buildParam(h.typ, rest)) {
      params.push_back(std::move(*built));
    } else {
      unrecognizedParams.push_back(std::move(h));
    }
    offset += advance;
  }
  return {};
}

// On failure the bytes already appended stay in out, so the caller must cut it back.
Error chunkInitCommon::marshalCommon(Bytes& out) const {
  putU32(out, initiateTag);
  putU32(out, advertisedReceiverWindowCredit);
  putU16(out, numOutboundStreams);
  putU16(out, numInboundStreams);
  putU32(out, initialTSN);
  for (size_t i = 0; i < params.size(); i++) {
    if (!params[i]) return Error::withDetail(ErrInitAckMarshalParam, "<nil>");
    auto b = params[i]->marshal();
    if (!b) return Error::wrap(ErrInitAckMarshalParam, b.error());
    appendBytes(out, *b);
    // finishChunk takes the Length from the size of out, so padding after the last parameter would
    // be counted in it.
    if (i + 1 < params.size()) padByte(out, getPadding(b->size()));
  }
  return {};
}

std::string chunkInitCommon::commonString() const {
  std::string s = strprintf(
      "initiateTag: %u\n\tadvertisedReceiverWindowCredit: %u\n\tnumOutboundStreams: %u\n\tnumInboundStreams: "
      "%u\n\tinitialTSN: %u",
      initiateTag, advertisedReceiverWindowCredit, static_cast<unsigned>(numOutboundStreams),
      static_cast<unsigned>(numInboundStreams), initialTSN);
  for (size_t i = 0; i < params.size(); i++)
    s += strprintf("Param %zu:\n %s", i, params[i] ? params[i]->String().c_str() : "<nil>");
  return s;
}

}  // namespace qv::sctp
