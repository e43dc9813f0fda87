/*
 * Parses and writes DATA chunks and keeps the abandonment state of fragmented messages. The wire
 * flags become four booleans on parsing and are rebuilt from them on writing. The abandonment
 * methods follow head, so the fragments of a message share one state.
 */
#include "sctp/packet/chunk/payload_data.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string String(PayloadProtocolIdentifier p) {
  switch (p) {
    case PayloadTypeWebRTCDCEP: return "WebRTC DCEP";
    case PayloadTypeWebRTCString: return "WebRTC String";
    case PayloadTypeWebRTCBinary: return "WebRTC Binary";
    case PayloadTypeWebRTCStringEmpty: return "WebRTC String (Empty)";
    case PayloadTypeWebRTCBinaryEmpty: return "WebRTC Binary (Empty)";
    // Leaves the switch to share the text for unlisted values.
    case PayloadTypeUnknown: break;
  }
  return strprintf("Unknown Payload Protocol Identifier: %u", static_cast<unsigned>(p));
}

bool chunkPayloadData::abandoned() const {
  // The first fragment and an unfragmented message have no head and use their own flags.
  const chunkPayloadData* r = head ? head.get() : this;
  // An abandoned message reports false until its last fragment has been marked in flight.
  return r->_abandoned && r->_allInflight;
}

void chunkPayloadData::setAbandoned(bool value) {
  chunkPayloadData* r = head ? head.get() : this;
  r->_abandoned = value;
}

void chunkPayloadData::setAllInflight() {
  // Calls on earlier fragments do nothing, so callers can call this for any fragment as it is
  // sent.
  if (!endingFragment) return;
  chunkPayloadData* r = head ? head.get() : this;
  r->_allInflight = true;
}

Error chunkPayloadData::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  // Flags of 0x03 set both fragment booleans, which marks an unfragmented message.
  immediateSack = (flags & payloadDataImmediateSACK) != 0;
  unordered = (flags & payloadDataUnorderedBitmask) != 0;
  beginningFragment = (flags & payloadDataBeginingFragmentBitmask) != 0;
  endingFragment = (flags & payloadDataEndingFragmentBitmask) != 0;
  // A value of exactly 12 bytes passes and leaves userData empty.
  if (raw.size() < payloadDataHeaderSize) return ErrChunkPayloadSmall;
  const uint8_t* p = raw.data();
  tsn = getU32(p);
  streamIdentifier = getU16(p + 4);
  streamSequenceNumber = getU16(p + 6);
  payloadType = static_cast<PayloadProtocolIdentifier>(getU32(p + 8));
  userData = raw.slice(payloadDataHeaderSize);
  return {};
}

Error chunkPayloadData::marshalTo(Bytes& out) const {
  // The flags member is not used, so other bits received in it are not written back.
  uint8_t f = 0;
  if (endingFragment) f |= payloadDataEndingFragmentBitmask;
  if (beginningFragment) f |= payloadDataBeginingFragmentBitmask;
  if (unordered) f |= payloadDataUnorderedBitmask;
  if (immediateSack) f |= payloadDataImmediateSACK;
  if (Error e = marshalChunkHeader(out, ctPayloadData, f, payloadDataHeaderSize + userData.size())) return e;
  putU32(out, tsn);
  putU16(out, streamIdentifier);
  putU16(out, streamSequenceNumber);
  putU32(out, payloadType);
  appendBytes(out, userData.span());
  return {};
}

std::string chunkPayloadData::String() const { return sctp::String(typ) + strprintf("\n%u", tsn); }

}  // namespace qv::sctp
