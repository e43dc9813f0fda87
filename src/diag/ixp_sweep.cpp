// The neighbour sweep: pings over the peering networks, answers collected
// by a task of the sweep's own.
#include <ifaddrs.h>
#include <sys/socket.h>

#include <bit>
#include <mutex>
#include <thread>

#include "control/globals.hpp"
#include "core/log.hpp"
#include "core/rate_limiter.hpp"
#include "core/strfmt.hpp"
#include "diag/ixp.hpp"

namespace qv::diag {
namespace {

// Pings the neighbours on the host's interface networks and reports the lowest round-trip time and
// the MAC address of those that answered. pingAllInterfaces lists the interface addresses, walks
// small IPv4 networks address by address and IPv6 networks through a list of known peers, waits
// for replies to settle, then pings the answering addresses again. Probes leave on the caller's
// thread while the Sweep's collector thread receives replies; the two share tmpResults under
// neighborInfoLock. MAC addresses come from neighbour table reads made between probes and are
// joined to the results at the end.
const ErrorKind ErrNoProber("no probe sender for the sweep");

// Probes of the sweep reach direct neighbours only.
constexpr uint8_t kSweepTTL = 1;
// Only IPv4 networks this small (at most 4096 addresses) are swept.
constexpr int kSmallestSweptPrefix = 20;
// Answering neighbours are pinged this many more times.
constexpr int kRePings = 5;
// The neighbour table is read after every this many probes of a pass.
constexpr uint32_t kNeighborReadEveryV4 = 100;
constexpr uint32_t kNeighborReadEveryV6 = 50;

uint32_t v4Value(const IPAddr& ip) {
  const auto& b = ip.bytes();
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | uint32_t{b[15]};
}

IPAddr v4FromValue(uint32_t v) {
  return IPAddr::v4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v));
}

int prefixOfMask(const sockaddr* mask) {
  auto m = IPAddr::fromSockaddr(mask);
  if (!m) return 0;
  const auto& b = m->bytes();
  int bits = 0;
  // For IPv4 the count starts at byte 12, since the mapped form's two 0xff bytes before it would
  // add 16.
  for (size_t i = mask->sa_family == AF_INET ? 12 : 0; i < 16; ++i) bits += std::popcount(b[i]);
  return bits;
}

class SenderProber final : public IXPProber {
 public:
  explicit SenderProber(std::shared_ptr<MTRPacketSender> s) : s_(std::move(s)) {}
  void send(const ReplyQueue& q, uint32_t id, const IPAddr& target, const IPAddr& local, uint8_t ttl) override {
    s_->SendICMPTraceroute(q, id, target, local, ttl);
  }
  void forget(const ReplyQueue& q) override { s_->forgetQueue(q); }

 private:
  std::shared_ptr<MTRPacketSender> s_;
};

// The state of one sweep, shared with its collector task.
struct Sweep {
  // Only a reference: the environment must outlive the sweep, whose destructor still uses its
  // prober.
  const SweepEnv& env;
  ContextPtr ctx;
  RateLimiter pingLimiter;
  uint32_t pingSeqence;
  std::mutex neighborInfoLock;
  IXPResults tmpResults;  // guarded by neighborInfoLock
  NeighborTable allMACs;  // the sweep's own task only
  ReplyQueue replyCh;  // room: env.replyRoom
  std::thread collector;

  Sweep(const SweepEnv& e, ContextPtr c)
      : env(e),
        ctx(std::move(c)),
        pingLimiter(e.pingRate, e.pingBurst, e.clock),
        // Identifiers of consecutive sweeps (and of other requesters of the
        // shared driver) rarely meet when each starts at the time.
        pingSeqence(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.clock->wallNow().time_since_epoch()).count())),
        replyCh(e.replyRoom > 0 ? std::make_shared<Channel<Reply>>(e.replyRoom, e.clock)
                                : Channel<Reply>::withNoRoom(e.clock)) {
    // Started in the constructor's body, when all members the thread uses are built.
    collector = std::thread([this] { collect(); });
  }

  // Retires the collector and the registrations: see pingAllInterfaces.
  ~Sweep() {
    // Registrations go first, then closing the queue ends the collector's recv loop, and the join
    // must finish before the members it uses are destroyed. This also runs on every early return
    // from pingAllInterfaces.
    env.prober->forget(replyCh);
    replyCh->close();
    collector.join();
  }

  void collect() {
    while (auto reply = replyCh->recv()) {
      if (reply->Type != "reply" || !reply->IP) continue;  // an answer without its sender names nobody
      std::string key = reply->IP->str();
      std::lock_guard lk(neighborInfoLock);
      auto it = tmpResults.find(key);
      // Keeps the lowest time per address: after 900000, a reply of 700000 replaces the entry and
      // one of 950000 does not. The MAC stays empty until the results are assembled.
      if (it == tmpResults.end() || reply->RTT.count() < it->second.RTT)
        tmpResults[key] = NeighborInfo{key, reply->RTT.count(), ""};
    }
  }

  void probe(const IPAddr& target, const IPAddr& local) {
    ++pingSeqence;
    env.prober->send(replyCh, pingSeqence, target, local, kSweepTTL);
  }

  Error waitToken() { return pingLimiter.wait(ctx); }

  void readNeighbors() {
    auto t = env.neighbors();
    if (!t) return;  // the affected neighbours stay without a MAC
    // Reads accumulate: a newer MAC replaces the older one, and an address missing from this read
    // keeps what an earlier read found.
    for (auto& [ip, mac] : *t) allMACs[ip] = mac;
  }

  Error sweepV4(const InterfaceAddr& a) {
    const uint32_t mask = a.prefixLen == 0 ? 0 : ~uint32_t{0} << (32 - a.prefixLen);
    const uint32_t first = v4Value(a.ip) & mask;
    const uint32_t last = first | ~mask;
    for (uint32_t cur = first;; ++cur) {
      probe(v4FromValue(cur), a.ip);
      if (cur == last) break;  // the broadcast address was the last one
      if (auto e = waitToken()) return e;
      // The identifier serves as the probe counter. It starts at an arbitrary value, so the first
      // read may come after anything from 1 to 100 probes.
      if (pingSeqence % kNeighborReadEveryV4 == 0) readNeighbors();
    }
    readNeighbors();
    return {};
  }

  Error sweepV6(const InterfaceAddr& a) {
    auto peers = env.ixPeers ? env.ixPeers() : knownIXPPeers.load();
    const bool verbose = env.verbose ? env.verbose() : debugConnectionFlag;
    for (const auto& [key, ignored] : *peers) {
      auto ip = IPAddr::parse(key);
      if (!ip) {
        if (verbose) logf("failed to parse IPv6 addr %s", quoted(key).c_str());
        continue;
      }
      // Peers of other networks are passed over before a token is spent; an address of the other
      // family fails this test too.
      if (!networkContains(a, *ip)) continue;
      probe(*ip, a.ip);
      if (auto e = waitToken()) return e;
      if (pingSeqence % kNeighborReadEveryV6 == 0) readNeighbors();
    }
    return {};
  }
};

}  // namespace

Result<std::vector<InterfaceAddr>> listInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(sysError("getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto ip = IPAddr::fromSockaddr(i->ifa_addr);
    if (!ip) continue;
    out.push_back(InterfaceAddr{i->ifa_name ? i->ifa_name : "", *ip, prefixOfMask(i->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

bool networkContains(const InterfaceAddr& a, const IPAddr& ip) {
  if (a.ip.is4() != ip.is4()) return false;
  const size_t start = a.ip.is4() ? 12 : 0;
  int bits = a.prefixLen;
  const auto& n = a.ip.bytes();
  const auto& x = ip.bytes();
  for (size_t i = start; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t m = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((n[i] & m) != (x[i] & m)) return false;
  }
  return true;
}

bool skippedBySweep(const IPAddr& ip) {
  const auto& b = ip.bytes();
  if (ip.is4()) return b[12] == 127 || (b[12] == 169 && b[13] == 254);
  static const IPAddr loop6 = *IPAddr::parse("::1");
  // The mask keeps the top two bits of the second byte, so fe80 to febf count as link-local and
  // fec0 does not.
  return ip == loop6 || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::shared_ptr<IXPProber> packetSenderProber(std::shared_ptr<MTRPacketSender> sender) {
  return std::make_shared<SenderProber>(std::move(sender));
}

Result<std::shared_ptr<IXPProber>> sharedProber() {
  auto s = sharedPacketSender();
  if (!s) return fail(s.error());
  return packetSenderProber(*s);
}

Result<IXPResults> pingAllInterfaces(const SweepEnv& env, const ContextPtr& ctxIn) {
  if (!env.prober) return fail(ErrNoProber);
  auto addrs = env.interfaces();
  if (!addrs) return fail(addrs.error());
  ContextPtr ctx = ctxIn ? ctxIn : backgroundOn(env.clock);

  Sweep s(env, ctx);
  for (const InterfaceAddr& a : *addrs) {
    if (skippedBySweep(a.ip)) continue;
    Error e;
    if (a.ip.is4()) {
      // A /20 is swept, a /19 is skipped without an error.
      if (a.prefixLen >= kSmallestSweptPrefix) e = s.sweepV4(a);
    } else {
      e = s.sweepV6(a);
    }
    if (e) return fail(e);
  }

  if (!ctx->sleep(env.settle)) return fail(ctx->err());

  // The addresses are copied out so that the lock is not held while waiting for tokens, which
  // would stall the collector and its updates.
  std::vector<std::string> rePingList;
  {
    std::lock_guard lk(s.neighborInfoLock);
    for (const auto& [key, info] : s.tmpResults) rePingList.push_back(key);
  }
  for (const InterfaceAddr& a : *addrs) {
    if (skippedBySweep(a.ip)) continue;
    for (const std::string& text : rePingList) {
      auto ip = IPAddr::parse(text);
      if (!ip || !networkContains(a, *ip)) continue;
      for (int i = 0; i < kRePings; ++i) {
        s.probe(*ip, a.ip);
        if (auto e = s.waitToken()) return fail(e);
      }
    }
  }

  IXPResults results;
  {
    std::lock_guard lk(s.neighborInfoLock);
    for (const auto& [key, info] : s.tmpResults) {
      NeighborInfo n = info;
      // Matched by text: a MAC is found only when the table spells the address as the reply's
      // canonical form does.
      auto mac = s.allMACs.find(n.IP);
      n.MAC = mac == s.allMACs.end() ? "" : mac->second;
      results[key] = std::move(n);
    }
  }
  return results;
}

}  // namespace qv::diag
