/*
 * Builds BGP OPEN messages in memory and appends their wire bytes to a caller's buffer.
 * CraftOpenMessage packs the capabilities into one optional parameter of a BGPMessageOpen, and
 * writing then descends from message to parameter to capability list to capability. The message
 * and parameter lengths come from Len before the content is written, so Len and Write of a type
 * must agree byte for byte. When a nested Write refuses, each level cuts the buffer back to the
 * size it started from.
 */
#include "bgp/bgp_open.hpp"

#include "core/strfmt.hpp"

namespace qv::bgp {

const ErrorKind ErrOpenTooLarge("bgp open: lengths do not fit");
const ErrorKind ErrBadIdentifier("bgp open: identifier needs four bytes");

// These tables are filled during static initialisation, so static initialisers in other source
// files cannot rely on them.
const std::map<uint8_t, std::string> errCodeToStr = {
    {1, "Message Header Error"},     {2, "OPEN Message Error"},         {3, "UPDATE Message Error"},
    {4, "Hold Timer Expired"},       {5, "Finite State Machine Error"}, {6, "Cease"},
};
const std::map<std::string, uint16_t> Afi = {{"ipv4", 1}, {"ipv6", 2}};
const std::map<uint16_t, std::string> AfiToStr = {{1, "ipv4"}, {2, "ipv6"}};
const std::map<std::string, uint8_t> Safi = {{"unicast", 1}, {"multicast", 2}};
const std::map<uint8_t, std::string> SafiToStr = {{1, "unicast"}, {2, "multicast"}};

namespace {

void put8(Bytes& out, uint8_t v) { out.push_back(v); }
// High byte first, the network order of BGP fields: 23456 (0x5BA0) goes out as 5B A0.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

Error tooLarge(const char* what, size_t len, size_t max) {
  return Error::withDetail(ErrOpenTooLarge, strprintf("%s is %zu bytes, at most %zu fit", what, len, max));
}

// Undoes a partial append when a nested Write refuses.
Error rollback(Bytes& out, size_t mark, Error e) {
  out.resize(mark);
  return e;
}

// A code missing from the tables leaves its name empty, but the number is still printed. AFI 1
// with SAFI 1 gives "ipv4-unicast (1) (1)".
std::string afiSafiText(uint16_t afi, uint8_t safi) {
  return strprintf("%s-%s (%u) (%u)", lookup(AfiToStr, afi).c_str(), lookup(SafiToStr, safi).c_str(),
                   static_cast<unsigned>(afi), static_cast<unsigned>(safi));
}

}  // namespace

std::string AddPath::String() const {
  // Afi and Safi are the members here; they hide the lookup tables of the same names.
  return strprintf("Afi: %s / TxRx: %u", afiSafiText(Afi, Safi).c_str(), static_cast<unsigned>(TxRx));
}

Error AddPath::Write(Bytes& out) const {
  put16(out, Afi);
  put8(out, Safi);
  put8(out, TxRx);
  return {};
}

std::string BGPCapability_ASN::String() const { return strprintf("Capability ASN: %u", ASN); }

Error BGPCapability_ASN::Write(Bytes& out) const {
  put8(out, kCapASN);
  // The length byte counts the value only, so Len is 6: code, length and four value bytes.
  put8(out, 4);
  put32(out, ASN);
  return {};
}

std::string BGPCapability_MP::String() const {
  return "Capability Multiprotocol: " + afiSafiText(Afi, Safi);
}

Error BGPCapability_MP::Write(Bytes& out) const {
  put8(out, kCapMultiprotocol);
  put8(out, 4);
  put16(out, Afi);
  put8(out, 0);  // reserved
  put8(out, Safi);
  return {};
}

std::string BGPCapability_ADDPATH::String() const {
  std::string s = "Capability Add-Path: [ ";
  for (const auto& a : AddPathList) s += a.String() + ", ";
  return s + "]";
}

Error BGPCapability_ADDPATH::Write(Bytes& out) const {
  // Checked before the first byte goes out, so a refusal needs no rollback. 63 entries make 252
  // bytes and pass; 64 make 256 and are refused.
  size_t valueLen = 4 * AddPathList.size();
  if (valueLen > 255) return tooLarge("add-path capability", valueLen, 255);
  put8(out, kCapAddPath);
  put8(out, static_cast<uint8_t>(valueLen));
  for (const auto& a : AddPathList) a.Write(out);
  return {};
}

Error BGPCapability_ROUTEREFRESH::Write(Bytes& out) const {
  put8(out, kCapRouteRefresh);
  // The capability has no value; its presence is the whole announcement.
  put8(out, 0);
  return {};
}

// Must skip the same entries as Write, because the enclosing parameter's length byte is taken from
// this sum.
size_t BGPCapabilities::Len() const {
  size_t n = 0;
  for (const auto& c : Capabilities)
    if (c) n += c->Len();
  return n;
}

std::string BGPCapabilities::String() const {
  std::string s;
  for (const auto& c : Capabilities)
    if (c) s += c->String() + ", ";
  return s;
}

Error BGPCapabilities::Write(Bytes& out) const {
  size_t mark = out.size();
  for (const auto& c : Capabilities) {
    if (!c) continue;
    // Also removes the capabilities that earlier rounds of this loop appended.
    if (auto e = c->Write(out)) return rollback(out, mark, e);
  }
  return {};
}

std::string BGPParameter::String() const {
  return strprintf("Parameter %u: %s", static_cast<unsigned>(Type), Data ? Data->String().c_str() : "");
}

Error BGPParameter::Write(Bytes& out) const {
  // A parameter without Data is still written, as its type and a zero length.
  size_t dataLen = Data ? Data->Len() : 0;
  if (dataLen > 255) return tooLarge("optional parameter", dataLen, 255);
  size_t mark = out.size();
  put8(out, Type);
  put8(out, static_cast<uint8_t>(dataLen));
  if (Data) {
    if (auto e = Data->Write(out)) return rollback(out, mark, e);
  }
  return {};
}

size_t BGPMessageOpen::LenParams() const {
  size_t n = 0;
  for (const auto& p : Parameters) n += p.Len();
  return n;
}

// contentLen excludes the header and is not range-checked here: the caller must keep the sum
// within 16 bits. A content of 0 gives a total of 19, from 16 marker bytes, two length bytes and
// the type.
void WriteBGPHeader(uint8_t msgType, uint16_t contentLen, Bytes& out) {
  out.insert(out.end(), 16, 0xFF);
  put16(out, static_cast<uint16_t>(contentLen + kHeaderLen));
  put8(out, msgType);
}

Error BGPMessageOpen::Write(Bytes& out) const {
  if (Identifier.size() < 4) return ErrBadIdentifier;
  size_t params = LenParams();
  if (params > 255) return tooLarge("optional parameters", params, 255);
  size_t content = LenContent();
  // With at most 255 parameter bytes the total is at most 255 + 10 + 19 = 284, so this bound only
  // comes into play if the limits above change.
  if (content + kHeaderLen > kMaxMessageLen) return tooLarge("message", content + kHeaderLen, kMaxMessageLen);

  size_t mark = out.size();
  WriteBGPHeader(kMsgOpen, static_cast<uint16_t>(content), out);
  // The fixed fields from here to the parameters' length take 1 + 2 + 2 + 4 + 1 = 10 bytes, the
  // constant in LenContent; change both together.
  put8(out, Version);
  put16(out, ASN);
  put16(out, HoldTime);
  out.insert(out.end(), Identifier.begin(), Identifier.begin() + 4);
  put8(out, static_cast<uint8_t>(params));
  for (const auto& p : Parameters) {
    if (auto e = p.Write(out)) return rollback(out, mark, e);
  }
  return {};
}

Result<BGPMessageOpen> CraftOpenMessage(uint32_t asn, uint16_t holdTime, std::vector<uint8_t> identifier,
                                        const std::vector<BGPCapability_MP>& mp, bool routeRefresh,
                                        const std::vector<AddPath>& addPaths) {
  if (identifier.size() < 4) return fail(ErrBadIdentifier);

  auto caps = std::make_shared<BGPCapabilities>();
  caps->Capabilities.push_back(std::make_shared<BGPCapability_ASN>(asn));
  for (const auto& m : mp) caps->Capabilities.push_back(std::make_shared<BGPCapability_MP>(m));
  if (!addPaths.empty()) {
    // Tested first so that the error names the add-path list. The total check below is tighter:
    // beside the AS capability alone, 61 entries give 6 + 246 + 2 = 254 and pass, while 62 give
    // 258 and fail.
    if (addPaths.size() * 4 > 255) return fail(tooLarge("add-path capability", addPaths.size() * 4, 255));
    caps->Capabilities.push_back(std::make_shared<BGPCapability_ADDPATH>(addPaths));
  }
  if (routeRefresh) caps->Capabilities.push_back(std::make_shared<BGPCapability_ROUTEREFRESH>());
  // The capabilities and the parameter's own two bytes must fit the
  // one-byte parameters' length.
  if (caps->Len() + 2 > 255) return fail(tooLarge("optional parameters", caps->Len() + 2, 255));

  BGPMessageOpen m;
  m.Version = 4;
  m.ASN = asn < 65536 ? static_cast<uint16_t>(asn) : kASTrans;
  m.HoldTime = holdTime;
  m.Identifier = std::move(identifier);
  // One parameter holds all capabilities, so its two-byte header is paid once. Data is a shared
  // pointer: copies of the message share the same capability list.
  m.Parameters.push_back(BGPParameter{kParamCapabilities, std::move(caps)});
  return m;
}

Result<Bytes> serialize(const BGPMessageOpen& m) {
  Bytes out;
  if (auto e = m.Write(out)) return fail(e);
  return out;
}

}  // namespace qv::bgp
