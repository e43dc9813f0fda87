// DATA chunk (RFC 9260 section 3.3.1, with the I bit of RFC 7053), plus the
// per-chunk state that the sender and the receiver keep beside the wire
// fields.
#pragma once

#include <memory>

#include "core/clock.hpp"
#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

enum PayloadProtocolIdentifier : uint32_t {
  PayloadTypeUnknown = 0,
  PayloadTypeWebRTCDCEP = 50,
  PayloadTypeWebRTCString = 51,
  PayloadTypeWebRTCBinary = 53,
  PayloadTypeWebRTCStringEmpty = 56,
  PayloadTypeWebRTCBinaryEmpty = 57,
};

// "WebRTC DCEP", ... or "Unknown Payload Protocol Identifier: %d".
std::string String(PayloadProtocolIdentifier p);

inline constexpr uint8_t payloadDataEndingFragmentBitmask = 0x01;
inline constexpr uint8_t payloadDataBeginingFragmentBitmask = 0x02;
inline constexpr uint8_t payloadDataUnorderedBitmask = 0x04;
inline constexpr uint8_t payloadDataImmediateSACK = 0x08;
inline constexpr size_t payloadDataHeaderSize = 12;

class chunkPayloadData final : public chunk {
 public:
  chunkPayloadData() : chunk(ctPayloadData) {}

  // Wire fields.
  bool unordered = false;
  bool beginningFragment = false;
  bool endingFragment = false;
  bool immediateSack = false;
  uint32_t tsn = 0;
  uint16_t streamIdentifier = 0;
  uint16_t streamSequenceNumber = 0;
  PayloadProtocolIdentifier payloadType = PayloadTypeUnknown;
  // Refers into the datagram for a received chunk; shared with the stream
  // that reassembles it and never written after parsing.
  SharedBytes userData;

  // Bookkeeping, never written to the wire.
  bool acked = false;               // acknowledged by a received SACK
  uint32_t missIndicator = 0;       // miss indications, for fast retransmission
  TimePoint since{};                // first moved in flight
  uint32_t nSent = 0;               // transmissions so far
  bool retransmit = false;          // marked for retransmission
  // The first fragment of the same message; empty on that fragment itself
  // and on an unfragmented message.
  std::shared_ptr<chunkPayloadData> head;

  // Partial reliability: a fragmented message is abandoned as a whole, and
  // only once its last fragment is in flight; the state lives on the head.
  bool abandoned() const;
  void setAbandoned(bool value);
  void setAllInflight();

  std::pair<bool, Error> check() const override { return {false, {}}; }
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  int valueLength() const override { return static_cast<int>(payloadDataHeaderSize + userData.size()); }
  // "%s\n%d": type name and TSN.
  std::string String() const override;

 private:
  bool _abandoned = false;
  bool _allInflight = false;
};

}  // namespace qv::sctp
