#include "bgp/session_table.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

#include "control/globals.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace qv::bgp {
namespace {

// RFC 1952 header flags.
constexpr uint8_t kFlagHCRC = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xE0;

// Checks that the body starts with a readable gzip member header, so that a
// body that is not gzip at all can be told apart from gzip whose content is
// damaged: the service treats the first as a mistaken header and the second
// as a bad push. Errors read like Go's gzip reader ("EOF", "unexpected EOF",
// "gzip: invalid header").
Error checkGzipHeader(std::string_view b) {
  if (b.empty()) return ErrEOF;
  if (b.size() < 10) return ErrUnexpectedEOF;
  const auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  const Error invalid = Error::withText(net::ErrGzip, "gzip: invalid header");
  if (u(0) != 0x1f || u(1) != 0x8b || u(2) != 8) return invalid;
  const uint8_t flags = u(3);
  if (flags & kFlagsReserved) return invalid;
  size_t pos = 10;
  if (flags & kFlagExtra) {
    if (b.size() < pos + 2) return ErrUnexpectedEOF;
    const size_t xlen = u(pos) | static_cast<size_t>(u(pos + 1)) << 8;
    pos += 2;
    if (b.size() - pos < xlen) return ErrUnexpectedEOF;
    pos += xlen;
  }
  for (uint8_t f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    const size_t nul = b.find('\0', pos);
    if (nul == std::string_view::npos) return ErrUnexpectedEOF;
    pos = nul + 1;
  }
  if (flags & kFlagHCRC) {
    if (b.size() < pos + 2) return ErrUnexpectedEOF;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(pos));
    if ((crc & 0xffff) != (u(pos) | static_cast<uLong>(u(pos + 1)) << 8)) return invalid;
  }
  return {};
}

net::Response badPush(const Error& e) {
  logf("Bad BGP Config submitted! %s", e.message().c_str());
  net::Response resp;
  resp.status = 500;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.body = e.message() + "\n";
  return resp;
}

}  // namespace

Result<std::vector<BgpSessionConfig>> decodeBGPSessionPush(std::string_view body) {
  std::vector<BgpSessionConfig> table;
  if (auto e = json::decode(body, table, {.firstValueOnly = true})) return fail(e);
  return table;
}

net::Response updateKnownBGPSessions(net::Request& req) {
  std::string inflated;
  std::string_view body = req.body;
  if (!req.headers.get("is-gzip").empty()) {
    logf("Incoming BGP Config! (with gzip)");
    if (auto e = checkGzipHeader(body)) {
      logf("updateKnownBGPSessions: Failed gzip %s", e.message().c_str());
      return {};
    }
    // The service is trusted with the size: the control server's body limit
    // bounds what it sends, not what that inflates to.
    Error damaged = net::gunzipInto(body, std::numeric_limits<size_t>::max(), inflated);
    body = inflated;
    // The table is read as a stream: damage behind a complete first value
    // (a bad trailer, bytes after the member) comes too late to matter.
    if (damaged && !json::parse(body, {.firstValueOnly = true})) return badPush(damaged);
  } else {
    logf("Incoming BGP Config!");
  }

  auto table = decodeBGPSessionPush(body);
  if (!table) return badPush(table.error());

  knownRelaySessions.store(std::move(*table));
  logf("Got BGP config!");
  // A reload already pending covers this push too: the listener reads the
  // table when it restarts, not when the signal was raised.
  reloadBGPListener.trySend(true);
  return {};
}

std::string peerHostText(const Addr& a) {
  auto hp = splitHostPort(a.address);
  if (!hp) return "";
  return std::move(hp->first);
}

bool sessionMatches(const std::vector<BgpSessionConfig>& table, std::string_view host) {
  for (const BgpSessionConfig& s : table)
    if (s.TheirIP == host) return true;
  return false;
}

}  // namespace qv::bgp
