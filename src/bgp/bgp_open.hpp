// BGP-4 OPEN messages (RFC 4271) with a capabilities optional parameter
// (RFC 5492), as the agent sends them to routers it dials itself.
//
// This file writes messages; it does not parse them. Every type has Len (the
// number of bytes Write produces), String (a description for logs) and Write.
// Write appends to an in-memory byte buffer and refuses, writing nothing, when
// a one-byte length field cannot hold the real length: a message whose
// lengths lie would be misread by the router.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/error.hpp"

namespace qv::bgp {

// A length does not fit its one-byte (or the message's) length field.
extern const ErrorKind ErrOpenTooLarge;  // "bgp open: lengths do not fit"
// The BGP Identifier holds fewer than four bytes.
extern const ErrorKind ErrBadIdentifier;  // "bgp open: identifier needs four bytes"

// Message types and fixed sizes.
inline constexpr uint8_t kMsgOpen = 1;
inline constexpr uint8_t kMsgUpdate = 2;
inline constexpr uint8_t kMsgNotification = 3;
inline constexpr uint8_t kMsgKeepalive = 4;
inline constexpr size_t kHeaderLen = 19;
inline constexpr size_t kMaxMessageLen = 4096;  // RFC 4271 section 4.1
inline constexpr uint16_t kASTrans = 23456;     // RFC 6793

// Optional parameter and capability codes.
inline constexpr uint8_t kParamCapabilities = 2;
inline constexpr uint8_t kCapMultiprotocol = 1;
inline constexpr uint8_t kCapRouteRefresh = 2;
inline constexpr uint8_t kCapASN = 65;
inline constexpr uint8_t kCapAddPath = 69;

// Lookup tables. A code a table lacks looks up as "" (or 0): use lookup().
extern const std::map<uint8_t, std::string> errCodeToStr;
extern const std::map<std::string, uint16_t> Afi;
extern const std::map<uint16_t, std::string> AfiToStr;
extern const std::map<std::string, uint8_t> Safi;
extern const std::map<uint8_t, std::string> SafiToStr;

template <class Map>
typename Map::mapped_type lookup(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

class BGPCapabilityIf {
 public:
  virtual ~BGPCapabilityIf() = default;
  virtual size_t Len() const = 0;
  virtual std::string String() const = 0;
  // Appends the capability; ErrOpenTooLarge (nothing appended) when its
  // length byte cannot hold the real length.
  virtual Error Write(Bytes& out) const = 0;
};

class BGPParameterIf {
 public:
  virtual ~BGPParameterIf() = default;
  virtual size_t Len() const = 0;
  virtual std::string String() const = 0;
  virtual Error Write(Bytes& out) const = 0;
};

// One (AFI, SAFI) entry of the ADD-PATH capability (RFC 7911).
struct AddPath {
  uint16_t Afi = 0;
  uint8_t Safi = 0;
  uint8_t TxRx = 0;  // 1 receive, 2 send, 3 both

  size_t Len() const { return 4; }
  std::string String() const;
  Error Write(Bytes& out) const;
};

struct BGPCapability_ASN final : BGPCapabilityIf {
  uint32_t ASN = 0;

  explicit BGPCapability_ASN(uint32_t asn = 0) : ASN(asn) {}
  size_t Len() const override { return 6; }
  std::string String() const override;
  Error Write(Bytes& out) const override;
};

struct BGPCapability_MP final : BGPCapabilityIf {
  uint16_t Afi = 0;
  uint8_t Safi = 0;

  BGPCapability_MP() = default;
  BGPCapability_MP(uint16_t afi, uint8_t safi) : Afi(afi), Safi(safi) {}
  size_t Len() const override { return 6; }
  std::string String() const override;
  Error Write(Bytes& out) const override;
};

struct BGPCapability_ADDPATH final : BGPCapabilityIf {
  std::vector<AddPath> AddPathList;

  BGPCapability_ADDPATH() = default;
  explicit BGPCapability_ADDPATH(std::vector<AddPath> l) : AddPathList(std::move(l)) {}
  size_t Len() const override { return 4 * AddPathList.size() + 2; }
  std::string String() const override;
  // More than 63 entries do not fit the length byte: ErrOpenTooLarge.
  Error Write(Bytes& out) const override;
};

struct BGPCapability_ROUTEREFRESH final : BGPCapabilityIf {
  size_t Len() const override { return 2; }
  std::string String() const override { return "Capability Route-Refresh"; }
  Error Write(Bytes& out) const override;
};

// The capabilities optional parameter's value: the capabilities back to
// back. Absent (null) entries are skipped everywhere.
struct BGPCapabilities final : BGPParameterIf {
  std::vector<std::shared_ptr<BGPCapabilityIf>> Capabilities;

  size_t Len() const override;
  std::string String() const override;
  Error Write(Bytes& out) const override;
};

struct BGPParameter {
  uint8_t Type = 0;
  std::shared_ptr<BGPParameterIf> Data;

  size_t Len() const { return (Data ? Data->Len() : 0) + 2; }
  std::string String() const;
  // ErrOpenTooLarge when Data is longer than 255 bytes.
  Error Write(Bytes& out) const;
};

// Not serialised: when a message was received.
struct BGPMessageHead {
  WallTime Received{};
};

struct BGPMessageOpen {
  BGPMessageHead Head;
  uint8_t Version = 4;
  uint16_t ASN = 0;
  uint16_t HoldTime = 0;
  std::vector<uint8_t> Identifier;  // the first four bytes are used
  std::vector<BGPParameter> Parameters;

  size_t LenParams() const;
  size_t LenContent() const { return LenParams() + 10; }
  // The whole message, header included. ErrBadIdentifier when the
  // identifier is short, ErrOpenTooLarge when a length does not fit; in
  // both cases nothing is appended.
  Error Write(Bytes& out) const;
};

// Appends the 19-byte header: marker, total length (contentLen + 19), type.
void WriteBGPHeader(uint8_t msgType, uint16_t contentLen, Bytes& out);

// Builds an OPEN announcing: the 4-octet AS capability with the full AS
// number (and AS_TRANS in the 2-byte field when it does not fit), one
// multiprotocol capability per entry, the add-path capability when the list
// is not empty, and route refresh when asked.
//
// Rejects (rather than trims) inputs whose message could not be written with
// truthful lengths: more than 63 add-path entries, or capabilities longer
// than 255 bytes in total (ErrOpenTooLarge); an identifier shorter than four
// bytes (ErrBadIdentifier). Announcing fewer capabilities than asked for
// would silently change what the session negotiates.
Result<BGPMessageOpen> CraftOpenMessage(uint32_t asn, uint16_t holdTime, std::vector<uint8_t> identifier,
                                        const std::vector<BGPCapability_MP>& mp, bool routeRefresh,
                                        const std::vector<AddPath>& addPaths);

// Convenience: Write into a fresh buffer.
Result<Bytes> serialize(const BGPMessageOpen& m);

}  // namespace qv::bgp
