/*
 * These helpers turn partial reads and counted writes into plain success or failure, and convert
 * between host and port pairs and address strings, with brackets around hosts that contain a
 * colon.
 */
#include "core/conn.hpp"

namespace qv {

const ErrorKind ErrUnexpectedEOF("unexpected EOF");
const ErrorKind ErrBadAddress("address error");

Error readFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = c.read(buf.subspan(got));
    if (!r) {
      // Three bytes of a four-byte buffer and then the end gives ErrUnexpectedEOF; other errors
      // pass through unchanged.
      if (r.error().is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return r.error();
    }
    got += *r;
  }
  return {};
}

Error writeAll(Conn& c, std::span<const uint8_t> buf) {
  // One call is enough, since write() takes the whole buffer or fails.
  auto r = c.write(buf);
  if (!r) return r.error();
  return {};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on the
  // chained operator+ form.
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string joinHostPort(std::string_view host, uint16_t port) { return joinHostPort(host, std::to_string(port)); }

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail(Error::withDetail(ErrBadAddress, "missing ']' in address"));
    if (close + 1 >= hp.size() || hp[close + 1] != ':')
      return fail(Error::withDetail(ErrBadAddress, "missing port in address"));
    // For "[::1]:80", close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    return std::make_pair(std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2)));
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail(Error::withDetail(ErrBadAddress, "missing port in address"));
  // "::1:80" is refused, as an IPv6 host needs brackets. An empty host or port is accepted: ":80"
  // gives "" and "80".
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    return fail(Error::withDetail(ErrBadAddress, "too many colons in address"));
  return std::make_pair(std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1)));
}

}  // namespace qv
