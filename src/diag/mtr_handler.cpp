#include "diag/mtr_handler.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core/channel.hpp"
#include "core/json.hpp"

namespace qv::diag {

namespace {

// A reply as the service reads it.
struct HopJSON {
  uint32_t ID = 0;
  std::string Type;
  std::string IP;   // canonical text, "" when the reply named none
  int64_t RTT = 0;  // nanoseconds
  static const json::Fields<HopJSON>& jsonFields() {
    static const json::Fields<HopJSON> f{
        {"ID", &HopJSON::ID},
        {"Type", &HopJSON::Type},
        {"IP", &HopJSON::IP},
        {"RTT", &HopJSON::RTT},
    };
    return f;
  }
};

uint32_t randomStartingNumber() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<uint32_t>(gen() & 0x7fffffffu);
}

Result<ProbeSend> sharedDriver() {
  auto s = sharedPacketSender();
  if (!s) return fail(s.error());
  return probeSendOf(*s);
}

net::Response plainError(net::Response resp, std::string text) {
  resp.status = 500;
  resp.body = std::move(text);
  return resp;
}

// What the probing side and the collector share for one request.
struct MtrRun {
  MtrRun(ProbeSend s, IPAddr t, bool p, uint32_t start, std::shared_ptr<Clock> c)
      : send(std::move(s)), target(t), ping(p), startingNumber(start), clock(std::move(c)),
        queue(std::make_shared<Channel<Reply>>(1, clock)) {}

  const ProbeSend send;
  const IPAddr target;
  const bool ping;
  const uint32_t startingNumber;
  const std::shared_ptr<Clock> clock;
  const ReplyQueue queue;
  std::atomic<bool> gotDestination{false};

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // the collector wrote its last line

  void finish() {
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  }
  // A pause between probes; false when the collection ended meanwhile (no
  // probe sent after that could be reported any more).
  bool pause(Duration d) {
    std::unique_lock lk(mu);
    TimePoint until = clock->now() + d;
    clock->waitUntil(cv, lk, until, [&] { return finished; });
    return !finished;
  }
  void waitFinished() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return finished; });
  }

  // `deadline`: the timer, started before the first probe.
  void collect(net::BodyWriter& body, TimePoint deadline) {
    std::vector<std::optional<Reply>> hops(kMtrHops);
    bool writable = true;
    for (;;) {
      auto reply = queue->recvUntil(deadline);
      if (!reply) break;  // the timer, or the queue closed
      int64_t index = static_cast<int64_t>(reply->ID) - static_cast<int64_t>(startingNumber) - 1;
      if (index < 0 || index >= static_cast<int64_t>(kMtrHops)) continue;
      hops[static_cast<size_t>(index)] = *reply;
      std::string line = hopsLine(hops);
      // IPv4 addresses are kept in their IPv4-mapped form, so either
      // spelling of the target matches.
      if (reply->Type == "reply" && reply->IP && *reply->IP == target) {
        gotDestination = true;
        deadline = clock->now() + kMtrAfterDestination;
      }
      // Out at once: nothing of a line waits in a buffer.
      if (body.write(line)) {
        // Nobody reads any more: the collection has no one to report to.
        writable = false;
        break;
      }
    }
    if (writable) (void)body.write(hopsLine(hops));
    finish();
  }

  void probe() {
    if (ping) {
      for (int i = 1; i <= kMtrPings; i++) {
        send.probe(queue, startingNumber + static_cast<uint32_t>(i), target, std::nullopt, kMtrPingTTL);
        if (!pause(kMtrPingPause)) return;
      }
      return;
    }
    for (int ttl = 1; ttl <= kMtrMaxTTL; ttl++) {
      if (gotDestination.load()) return;
      send.probe(queue, startingNumber + static_cast<uint32_t>(ttl), target, std::nullopt, static_cast<uint8_t>(ttl));
      if (!pause(kMtrTracePause)) return;
    }
  }

  // The body of the answer: the collector beside the probes, until the
  // collector's last line.
  void run(net::BodyWriter& body, const ContextPtr& ctx) {
    // The request's end (its connection gone, the server closing) ends the
    // collection as a dead probe program would.
    uint64_t hook = 0;
    if (ctx) hook = ctx->onCancel([q = queue] { q->close(); });
    TimePoint deadline = clock->now() + kMtrCollectLimit;
    std::thread collector([this, &body, deadline] { collect(body, deadline); });
    probe();
    waitFinished();
    collector.join();
    if (ctx) ctx->removeOnCancel(hook);
    // No probe goes out after this, and a late reply has no one to read it.
    if (send.forget) send.forget(queue);
  }
};

}  // namespace

ProbeSend probeSendOf(std::shared_ptr<MTRPacketSender> sender) {
  return ProbeSend{
      [sender](const ReplyQueue& queue, uint32_t id, const IPAddr& target, const std::optional<IPAddr>& local,
               uint8_t ttl) { sender->SendICMPTraceroute(queue, id, target, local, ttl); },
      [sender](const ReplyQueue& queue) { sender->forgetQueue(queue); },
  };
}

std::string hopsLine(const std::vector<std::optional<Reply>>& hops) {
  std::vector<std::optional<HopJSON>> out;
  out.reserve(hops.size());
  for (const auto& h : hops) {
    if (!h) {
      out.emplace_back();
      continue;
    }
    out.push_back(HopJSON{h->ID, h->Type, h->IP ? h->IP->str() : std::string(), h->RTT.count()});
  }
  std::string line = json::encode(out);
  line += '\n';
  return line;
}

net::Response s2cMtrRequestHandler(net::Request& req, const MtrEnv& env) {
  net::Response resp;
  resp.headers.set("Connection", "close");
  auto send = env.driver ? env.driver() : sharedDriver();
  if (!send) return plainError(std::move(resp), "cannot start MTR " + send.error().message() + "\n");
  auto target = IPAddr::parse(req.headers.get(kMtrAddressHeader));
  if (!target) return plainError(std::move(resp), "Invalid IP address\n");
  const bool ping = !req.headers.get(kMtrJustPingHeader).empty();
  const uint32_t start = env.startingNumber ? env.startingNumber() : randomStartingNumber();
  auto run = std::make_shared<MtrRun>(std::move(*send), *target, ping, start, env.clock ? env.clock : realClock());
  resp.stream = [run, ctx = req.context](net::BodyWriter& body) { run->run(body, ctx); };
  return resp;
}

net::HTTPHandler mtrHandler(MtrEnv env) {
  return [env = std::move(env)](net::Request& req) { return s2cMtrRequestHandler(req, env); };
}

}  // namespace qv::diag
