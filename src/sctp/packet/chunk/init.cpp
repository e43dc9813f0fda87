#include "sctp/packet/chunk/init.hpp"

#include "core/strfmt.hpp"

namespace qv::sctp {

Error chunkInit::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctInit) return Error::withDetail(ErrChunkTypeNotTypeInit, strprintf("actually is %s", sctp::String(typ).c_str()));
  if (raw.size() < initChunkMinLength)
    return Error::withDetail(ErrChunkValueNotLongEnough, strprintf("%zu actual: %zu", initChunkMinLength, raw.size()));
  // RFC 9260 section 3.3.2: the flags are reserved and must be 0.
  if (flags != 0) return ErrChunkTypeInitFlagZero;
  if (Error e = unmarshalCommon(raw)) return Error::wrap(ErrChunkTypeInitUnmarshalFailed, e);
  return {};
}

Error chunkInit::marshalTo(Bytes& out) const {
  const size_t start = out.size();
  if (Error e = marshalChunkHeader(out, ctInit, flags, 0)) return e;
  if (Error e = marshalCommon(out)) {
    out.resize(start);
    return Error::wrap(ErrChunkTypeInitMarshalFailed, e);
  }
  return finishChunk(out, start);
}

std::pair<bool, Error> chunkInit::check() const {
  // RFC 9260 section 3.3.2/3.3.3: these values are never 0, and a_rwnd is
  // at least 1500.
  if (initiateTag == 0) return {true, ErrChunkTypeInitInitateTagZero};
  if (numInboundStreams == 0) return {true, ErrInitInboundStreamRequestZero};
  if (numOutboundStreams == 0) return {true, ErrInitOutboundStreamRequestZero};
  if (advertisedReceiverWindowCredit < 1500) return {true, ErrInitAdvertisedReceiver1500};
  // Unknown parameters whose action says "stop" make the INIT invalid; the
  // "skip" ones are ignored. Nothing is reported to the peer.
  for (const auto& h : unrecognizedParams)
    if (h.unrecognizedAction == paramHeaderUnrecognizedActionStop ||
        h.unrecognizedAction == paramHeaderUnrecognizedActionStopAndReport)
      return {true, ErrInitUnknownParam};
  return {false, {}};
}

std::string chunkInit::String() const { return sctp::String(typ) + "\n" + commonString(); }

}  // namespace qv::sctp
