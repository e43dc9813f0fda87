/*
 * Parses, writes and validates an INIT ACK around the body it shares with INIT. unmarshal checks
 * the header and then hands raw to unmarshalCommon. It does not judge the field values, which is
 * left to check.
 */
#include "sctp/packet/chunk/init_ack.hpp"

#include "core/strfmt.hpp"

namespace qv::sctp {

Error chunkInitAck::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctInitAck) return Error::withDetail(ErrChunkTypeNotInitAck, strprintf("actually is %s", sctp::String(typ).c_str()));
  // unmarshalCommon reads the 16 fixed bytes without a size test of its own, so this must come
  // first.
  if (raw.size() < initChunkMinLength)
    return Error::withDetail(ErrChunkNotLongEnoughForParams, strprintf("%zu actual: %zu", initChunkMinLength, raw.size()));
  // RFC 9260 section 3.3.2: the flags are reserved and must be 0.
  if (flags != 0) return ErrChunkTypeInitAckFlagZero;
  if (Error e = unmarshalCommon(raw)) return Error::wrap(ErrInitAckUnmarshalFailed, e);
  return {};
}

Error chunkInitAck::marshalTo(Bytes& out) const {
  const size_t start = out.size();
  // The Length stays 0 until finishChunk, since the parameters' size is not yet known.
  if (Error e = marshalChunkHeader(out, ctInitAck, flags, 0)) return e;
  if (Error e = marshalCommon(out)) {
    // marshalCommon may have written some fields before failing; cutting back to start removes
    // them and the header.
    out.resize(start);
    return Error::wrap(ErrInitCommonDataMarshalFailed, e);
  }
  return finishChunk(out, start);
}

std::pair<bool, Error> chunkInitAck::check() const {
  // RFC 9260 section 3.3.2/3.3.3: these values are never 0, and a_rwnd is
  // at least 1500.
  if (initiateTag == 0) return {true, ErrChunkTypeInitAckInitateTagZero};
  if (numInboundStreams == 0) return {true, ErrInitAckInboundStreamRequestZero};
  if (numOutboundStreams == 0) return {true, ErrInitAckOutboundStreamRequestZero};
  // A window of 1500 passes and 1499 fails.
  if (advertisedReceiverWindowCredit < 1500) return {true, ErrInitAckAdvertisedReceiver1500};
  return {false, {}};
}

std::string chunkInitAck::String() const { return sctp::String(typ) + "\n" + commonString(); }

}  // namespace qv::sctp
