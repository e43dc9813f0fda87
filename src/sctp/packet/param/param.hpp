// Parameters: the type-length-value records of INIT, INIT ACK, HEARTBEAT,
// HEARTBEAT ACK and RE-CONFIG chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "sctp/packet/codec_errors.hpp"
#include "sctp/packet/shared_bytes.hpp"

namespace qv::sctp {

enum paramType : uint16_t {
  heartbeatInfo = 1,
  ipV4Addr = 5,
  ipV6Addr = 6,
  stateCookie = 7,
  unrecognizedParam = 8,
  cookiePreservative = 9,
  hostNameAddr = 11,
  supportedAddrTypes = 12,
  outSSNResetReq = 13,
  incSSNResetReq = 14,
  ssnTSNResetReq = 15,
  reconfigResp = 16,
  addOutStreamsReq = 17,
  addIncStreamsReq = 18,
  ecnCapable = 0x8000,
  zeroChecksumAcceptable = 0x8001,
  random = 0x8002,
  chunkList = 0x8003,
  reqHMACAlgo = 0x8004,
  padding = 0x8005,
  supportedExt = 0x8008,
  forwardTSNSupp = 0xC000,
  addIPAddr = 0xC001,
  delIPAddr = 0xC002,
  errClauseInd = 0xC003,
  setPriAddr = 0xC004,
  successInd = 0xC005,
  adaptLayerInd = 0xC006,
};

// "Heartbeat Info", ... or "Unknown ParamType: %d".
std::string String(paramType t);

// What a receiver does with a parameter type it does not know: the upper two
// bits of the type.
enum paramHeaderUnrecognizedAction : uint8_t {
  paramHeaderUnrecognizedActionStop = 0x00,
  paramHeaderUnrecognizedActionStopAndReport = 0x40,
  paramHeaderUnrecognizedActionSkip = 0x80,
  paramHeaderUnrecognizedActionSkipAndReport = 0xC0,
};
inline constexpr uint8_t paramHeaderUnrecognizedActionMask = 0xC0;

inline constexpr size_t paramHeaderLength = 4;

struct paramHeader {
  paramType typ = heartbeatInfo;
  paramHeaderUnrecognizedAction unrecognizedAction = paramHeaderUnrecognizedActionStop;
  // The Length as parsed; 0 in a record built locally.
  int len = 0;
  // The value; refers into the datagram for a parsed parameter.
  SharedBytes raw;

  // Parses the header from the bytes between the parameter's first byte and
  // the end of the enclosing value.
  Error unmarshal(const SharedBytes& bytes);
  // "%s (%d): %s": type name, len and a hex dump of value.
  std::string headerString(std::span<const uint8_t> value) const;
};

// The operations of every parameter record.
class param : public paramHeader {
 public:
  virtual ~param() = default;
  // The parsed Length.
  int length() const { return len; }
  // Type, Length = 4 + value length, value; never padding.
  Result<Bytes> marshal() const;
  // Parses the record from the bytes between its first byte and the end of
  // the enclosing value.
  virtual Error unmarshal(const SharedBytes& bytes) = 0;
  // Appends the value built from the record's fields.
  virtual Error marshalValue(Bytes& out) const = 0;
  virtual std::string String() const;

 protected:
  param() = default;
  explicit param(paramType t) { typ = t; }
  param(const param&) = default;
  param& operator=(const param&) = default;
};

using paramPtr = std::shared_ptr<param>;

// The first u16 of bytes; fewer than 2 bytes fail with ErrParamPacketTooShort.
Result<paramType> parseParamType(std::span<const uint8_t> bytes);

// Canonical hex dump, 16 bytes a line: offset, bytes, printable characters.
std::string hexDump(std::span<const uint8_t> data);

}  // namespace qv::sctp
