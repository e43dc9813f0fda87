/*
 * Reads and writes a list of 16-bit HMAC identifiers in order, applying the same validity check in
 * both directions so that reserved or unknown identifiers fail the call.
 */
#include "sctp/packet/param/requested_hmac_algorithm.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string String(hmacAlgorithm a) {
  switch (a) {
    case hmacResv1: return "HMAC Reserved (0x00)";
    case hmacSHA128: return "HMAC SHA-128";
    case hmacResv2: return "HMAC Reserved (0x02)";
    case hmacSHA256: return "HMAC SHA-256";
  }
  return strprintf("Unknown HMAC Algorithm type: %d", static_cast<int>(a));
}

namespace {
bool validAlgorithm(hmacAlgorithm a) { return a == hmacSHA128 || a == hmacSHA256; }
}  // namespace

Error paramRequestedHMACAlgorithm::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  if (raw.size() % 2 != 0) return Error::withDetail(ErrInvalidAlgorithmListLength, strprintf("%zu bytes", raw.size()));
  // Clearing first keeps entries of an earlier parse out; after a bad identifier, the ones before
  // it remain in the list.
  availableAlgorithms.clear();
  availableAlgorithms.reserve(raw.size() / 2);
  // The even size checked above keeps each two-byte read inside the value: 4 bytes give reads at 0
  // and 2.
  for (size_t i = 0; i < raw.size(); i += 2) {
    auto a = static_cast<hmacAlgorithm>(getU16(raw.data() + i));
    if (!validAlgorithm(a)) return Error::withDetail(ErrInvalidAlgorithmType, sctp::String(a));
    availableAlgorithms.push_back(a);
  }
  return {};
}

Error paramRequestedHMACAlgorithm::marshalValue(Bytes& out) const {
  for (hmacAlgorithm a : availableAlgorithms) {
    // Identifiers ahead of the refused one are already in out when this returns.
    if (!validAlgorithm(a)) return Error::withDetail(ErrInvalidAlgorithmType, sctp::String(a));
    putU16(out, a);
  }
  return {};
}

}  // namespace qv::sctp
