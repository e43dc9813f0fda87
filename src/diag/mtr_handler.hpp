// "/mtr" (s2cMtrRequestHandler): a traceroute or a short ping from the
// agent towards an address, answered as JSON lines while the probe replies
// come back.
//
// The probes go through the process's one probe driver. Each request counts
// its probe identifiers from a random starting number and registers one
// reply queue (room for one reply) for all of them. A collector task fills
// 33 reply slots and writes all of them as one JSON array line after every
// reply, then once more at the end: after 10 s, or 2 s after the latest
// answer from the target itself, or when the queue closes (the probe
// program ended, or the request's connection went). Pauses and the
// collector's timer run on the injected clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "diag/mtr_packet.hpp"
#include "net/http.hpp"
#include "net/http_server.hpp"

namespace qv::diag {

// A request's use of the probe driver.
struct ProbeSend {
  // One probe, as MTRPacketSender::SendICMPTraceroute.
  std::function<void(const ReplyQueue& queue, uint32_t id, const IPAddr& target, const std::optional<IPAddr>& local,
                     uint8_t ttl)>
      probe;
  // Lets go of the queue's registrations once the request's collection has
  // ended, so that the driver's table does not grow with every request
  // over the agent's life; empty when there is nothing to let go of.
  std::function<void(const ReplyQueue& queue)> forget;
};

// Sends through a driver.
ProbeSend probeSendOf(std::shared_ptr<MTRPacketSender> sender);

struct MtrEnv {
  // The probe driver, made on first need; empty: the process's shared one
  // (sharedPacketSender). A failure is the request's "cannot start MTR".
  std::function<Result<ProbeSend>()> driver;
  // The pauses between probes and the collector's timer.
  std::shared_ptr<Clock> clock = realClock();
  // startingNumber; empty: a random non-negative 31-bit number.
  std::function<uint32_t()> startingNumber;
};

inline constexpr size_t kMtrHops = 33;
inline constexpr Duration kMtrCollectLimit = std::chrono::seconds(10);
inline constexpr Duration kMtrAfterDestination = std::chrono::seconds(2);
inline constexpr int kMtrPings = 4;
inline constexpr uint8_t kMtrPingTTL = 64;
inline constexpr Duration kMtrPingPause = std::chrono::milliseconds(250);
inline constexpr int kMtrMaxTTL = 31;
inline constexpr Duration kMtrTracePause = std::chrono::milliseconds(100);

// Request headers.
inline constexpr const char* kMtrAddressHeader = "mtr-address";
inline constexpr const char* kMtrJustPingHeader = "justping";

// Answers a "/mtr" request: errors at once (status 500), otherwise a
// streamed body that runs the probes and the collector.
net::Response s2cMtrRequestHandler(net::Request& req, const MtrEnv& env = {});
// The handler for the control server.
net::HTTPHandler mtrHandler(MtrEnv env = {});

// One line of the answer: the JSON array of the slots (null for an empty
// one; a reply as {"ID":..,"Type":..,"IP":..,"RTT":..}) and a newline.
std::string hopsLine(const std::vector<std::optional<Reply>>& hops);

}  // namespace qv::diag
