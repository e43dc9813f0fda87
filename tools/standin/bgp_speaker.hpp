// The stand-in's end of a relayed BGP session: the service's BGP speaker as
// far as tests need one. Sans-I/O: bytes from the router go in (in pieces of
// any size), whole messages to send come out, and "now" is passed in for the
// KEEPALIVE timer.
//
// Without hot start the speaker answers the router's OPEN with its own OPEN
// and a KEEPALIVE. With hot start the agent has already sent its own OPEN to
// the router, so the speaker only confirms the router's OPEN with a
// KEEPALIVE. Either way it then sends a KEEPALIVE every third of the
// negotiated hold time, and records every UPDATE with the prefixes it
// announces (IPv4 NLRI and MP_REACH_NLRI for IPv4/IPv6 unicast).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/error.hpp"

namespace qv::standin {

// "bgp: bad message": a header with a broken marker or an impossible length.
extern const ErrorKind ErrBadBGPMessage;

// Splits a byte stream into whole BGP messages by their 19-byte header.
class BGPReassembler {
 public:
  // Appends bytes; the messages they complete come out of next().
  void feed(std::span<const uint8_t> bytes);
  // The next whole message (header included), nullopt when none is whole
  // yet; ErrBadBGPMessage when the stream is broken (it stays broken).
  Result<std::optional<Bytes>> next();
  size_t pending() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

struct BGPSpeakerConfig {
  uint32_t as = 65000;
  uint16_t holdTime = 90;
  std::array<uint8_t, 4> identifier = {198, 18, 0, 1};
  // The agent's OPEN has already gone to the router: no OPEN of ours.
  bool hotStart = false;
  // How much of a long session is kept (counts go on): benchmarks push
  // gigabytes through the speaker.
  size_t keepTypes = 10000;
  size_t keepUpdates = 1000;
  size_t keepPrefixes = 100000;
};

// The capabilities of the ADD-PATH negotiation that decide whether NLRI carry
// path identifiers, per (AFI, SAFI).
using AddPathModes = std::map<std::pair<uint16_t, uint8_t>, uint8_t>;

// The ADD-PATH modes (1 receive, 2 send, 3 both) an OPEN message announces.
AddPathModes addPathModesOf(std::span<const uint8_t> open);

// The prefixes an UPDATE announces, as "198.51.100.0/24" and
// "2001:db8::/32" texts: the IPv4 NLRI and the MP_REACH_NLRI of IPv4 and
// IPv6 unicast. `pathIDs`: the (AFI, SAFI) pairs whose NLRI carry a path
// identifier. ErrBadBGPMessage when a length runs past the message.
Result<std::vector<std::string>> announcedPrefixes(std::span<const uint8_t> update,
                                                   const std::vector<std::pair<uint16_t, uint8_t>>& pathIDs = {});

// An OPEN message as a person reads it: the fixed fields, and the
// capabilities it announces in the order it announces them.
struct OpenSummary {
  uint8_t version = 0;
  uint32_t as = 0;  // the 4-octet AS capability's number when present, else the 2-byte field
  uint16_t holdTime = 0;
  std::string identifier;                 // dotted quad
  std::vector<std::string> capabilities;  // "multiprotocol IPv4 unicast", "4-octet AS 65001", ...
};

// ErrBadBGPMessage when `open` is no OPEN or its parameters run past it.
Result<OpenSummary> summariseOpen(std::span<const uint8_t> open);

// The stand-in's OPEN for a configuration: multiprotocol IPv4 and IPv6
// unicast, route refresh and the 4-octet AS capability.
Bytes standinOpen(const BGPSpeakerConfig& cfg);
Bytes keepaliveMessage();

class BGPSpeaker {
 public:
  explicit BGPSpeaker(BGPSpeakerConfig cfg) : cfg_(cfg) {}

  // Takes bytes from the router; returns the messages to send back, in
  // order. After an error (or a NOTIFICATION) the speaker takes nothing more.
  Result<std::vector<Bytes>> receive(std::span<const uint8_t> bytes, TimePoint now);
  // When the next KEEPALIVE is due; nullopt before the router's OPEN, with
  // a hold time of 0, and once the session is over.
  std::optional<TimePoint> nextKeepalive() const;
  // The KEEPALIVE when one is due at `now`.
  std::vector<Bytes> tick(TimePoint now);

  // What came from the router: the first messages' types, every UPDATE
  // counted, the first UPDATEs whole and the prefixes they announce (up to
  // the configured limits).
  const std::vector<uint8_t>& types() const { return types_; }
  const Bytes& routerOpen() const { return routerOpen_; }
  uint64_t messages() const { return messages_; }
  uint64_t updates() const { return updates_; }
  const std::vector<Bytes>& rawUpdates() const { return rawUpdates_; }
  const std::vector<std::string>& prefixes() const { return prefixes_; }
  // What went to the router.
  const std::vector<uint8_t>& sentTypes() const { return sentTypes_; }
  bool over() const { return over_; }
  // Why the session is over ("" while it is not, or when the router sent a
  // NOTIFICATION: see types()).
  const std::string& problem() const { return problem_; }

 private:
  void handle(const Bytes& msg, TimePoint now, std::vector<Bytes>& out);
  void send(Bytes msg, std::vector<Bytes>& out);

  BGPSpeakerConfig cfg_;
  BGPReassembler in_;
  Bytes routerOpen_;
  std::vector<uint8_t> types_, sentTypes_;
  std::vector<Bytes> rawUpdates_;
  uint64_t messages_ = 0, updates_ = 0;
  std::vector<std::string> prefixes_;
  std::vector<std::pair<uint16_t, uint8_t>> pathIDs_;
  Duration keepaliveEvery_{};
  std::optional<TimePoint> nextKeepalive_;
  bool over_ = false;
  std::string problem_;
};

}  // namespace qv::standin
