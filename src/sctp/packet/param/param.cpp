/*
 * Holds what the parameter records share: header parsing, marshalling and text output.
 * paramHeader::unmarshal checks the length and sets raw, from which a derived record then decodes
 * its fields. For output, marshal leaves room for the header, has the derived marshalValue append
 * the value, and fills in type and length last.
 */
#include "sctp/packet/param/param.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string String(paramType t) {
  switch (t) {
    case heartbeatInfo: return "Heartbeat Info";
    case ipV4Addr: return "IPv4 IP";
    case ipV6Addr: return "IPv6 IP";
    case stateCookie: return "State Cookie";
    case unrecognizedParam: return "Unrecognized Parameters";
    case cookiePreservative: return "Cookie Preservative";
    case hostNameAddr: return "Host Name IP";
    case supportedAddrTypes: return "Supported IP Types";
    case outSSNResetReq: return "Outgoing SSN Reset Request Parameter";
    case incSSNResetReq: return "Incoming SSN Reset Request Parameter";
    case ssnTSNResetReq: return "SSN/TSN Reset Request Parameter";
    case reconfigResp: return "Re-configuration Response Parameter";
    case addOutStreamsReq: return "Add Outgoing Streams Request Parameter";
    case addIncStreamsReq: return "Add Incoming Streams Request Parameter";
    case ecnCapable: return "ECN Capable";
    case zeroChecksumAcceptable: return "Zero Checksum Acceptable";
    case random: return "Random";
    case chunkList: return "Chunk List";
    case reqHMACAlgo: return "Requested HMAC Algorithm Parameter";
    case padding: return "Padding";
    case supportedExt: return "Supported Extensions";
    case forwardTSNSupp: return "Forward TSN supported";
    case addIPAddr: return "Add IP IP";
    case delIPAddr: return "Delete IP IP";
    case errClauseInd: return "Error Cause Indication";
    case setPriAddr: return "Set Primary IP";
    case successInd: return "Success Indication";
    case adaptLayerInd: return "Adaptation Layer Indication";
  }
  // Reached for values without an enumerator, which parsing can produce because it casts any
  // 16-bit number to paramType. The number is decimal, so 0x8006 prints as 32774.
  return strprintf("Unknown ParamType: %d", static_cast<int>(t));
}

Error paramHeader::unmarshal(const SharedBytes& bytes) {
  const size_t n = bytes.size();
  if (n < paramHeaderLength) return ErrParamHeaderTooShort;
  const uint8_t* p = bytes.data();
  const size_t length = getU16(p + 2);
  // Length counts the header itself, so it is at least 4; a smaller one would make the subtraction
  // for raw wrap.
  if (length < paramHeaderLength)
    return Error::withDetail(
        ErrParamHeaderSelfReportedLengthShorter,
        strprintf("param self reported length (%zu) shorter than header length (%zu)", length, paramHeaderLength));
  // Spare bytes are accepted, as padding or another parameter may follow. The fields are set only
  // after this check, so a failed parse leaves them unchanged.
  if (n < length)
    return Error::withDetail(ErrParamHeaderSelfReportedLengthLonger,
                             strprintf("param length (%zu) shorter than its self reported length (%zu)", n, length));
  typ = static_cast<paramType>(getU16(p));
  unrecognizedAction = static_cast<paramHeaderUnrecognizedAction>(p[0] & paramHeaderUnrecognizedActionMask);
  len = static_cast<int>(length);
  // A Length of 9 gives the 5 bytes from offset 4, without any padding.
  raw = bytes.slice(paramHeaderLength, length - paramHeaderLength);
  return {};
}

std::string paramHeader::headerString(std::span<const uint8_t> value) const {
  return sctp::String(typ) + strprintf(" (%d): ", len) + hexDump(value);
}

Result<Bytes> param::marshal() const {
  Bytes out;
  out.resize(paramHeaderLength);
  if (Error e = marshalValue(out)) return fail(e);
  const size_t total = out.size();
  // The Length field has 16 bits and includes the header, so the longest value is 65535 - 4 =
  // 65531 bytes.
  if (total > 0xFFFF)
    return fail(Error::withDetail(ErrParamValueTooLong, strprintf("%zu bytes", total - paramHeaderLength)));
  setU16(out.data(), typ);
  setU16(out.data() + 2, static_cast<uint16_t>(total));
  return out;
}

std::string param::String() const {
  // A parsed record has a len of at least 4 and shows its value as received. With len 0 the value
  // is built from the fields instead, and the text shows 0 as the length.
  if (len != 0) return headerString(raw.span());
  Bytes value;
  (void)marshalValue(value);
  return headerString(value);
}

Result<paramType> parseParamType(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return fail(ErrParamPacketTooShort);
  return static_cast<paramType>(getU16(bytes.data()));
}

std::string hexDump(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Empty data gives an empty string. For 18 bytes there are two lines, labelled 00000000 and
  // 00000010, with n being 16 and then 2.
  for (size_t line = 0; line < data.size(); line += 16) {
    out += strprintf("%08zx  ", line);
    const size_t n = std::min<size_t>(16, data.size() - line);
    for (size_t j = 0; j < 16; j++) {
      if (j < n) {
        out += kHex[data[line + j] >> 4];
        out += kHex[data[line + j] & 0xf];
        out += ' ';
      } else {
        // Three blanks stand in for two digits and a space, so the text column stays aligned on a
        // short last line.
        out += "   ";
      }
      if (j == 7) out += ' ';
    }
    out += " |";
    for (size_t j = 0; j < n; j++) {
      const uint8_t c = data[line + j];
      out += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace qv::sctp
