/*
 * Runs a client and a server association against each other on one manual clock and link, keeping
 * their log lines for tests. Construction ties each link receiver to an association's inbound
 * feed, and start begins the handshake. From then on runUntil alternates between pumping outbound
 * packets onto the link and jumping the clock to its next entry, which delivers packets and fires
 * timers. An incremental SHA-256 built on OpenSSL stands apart from this.
 */
#include "sim_pair.hpp"

#include <openssl/evp.h>

#include <cstdarg>

#include "core/strfmt.hpp"

namespace qv::sctp::sim {

namespace {

class CaptureLogger : public LeveledLogger {
 public:
  CaptureLogger(std::shared_ptr<CaptureLogs> sink, LogLevel th) : sink_(std::move(sink)), th_(th) {}
  void tracef(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Trace, "TRACE", fmt, ap);
    va_end(ap);
  }
  void debugf(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Debug, "DEBUG", fmt, ap);
    va_end(ap);
  }
  void warnf(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Warn, "WARNING", fmt, ap);
    va_end(ap);
  }
  void errorf(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Error, "ERROR", fmt, ap);
    va_end(ap);
  }
  bool enabled(LogLevel l) const override { return l >= th_; }

 private:
  void put(LogLevel l, const char* tag, const char* fmt, va_list ap) {
    // Lines below the threshold are dropped before any formatting is done.
    if (l < th_) return;
    sink_->add(std::string(tag) + " " + vstrprintf(fmt, ap));
  }
  std::shared_ptr<CaptureLogs> sink_;
  LogLevel th_;
};

}  // namespace

std::shared_ptr<LeveledLogger> CaptureLogs::newLogger(std::string_view) {
  return std::make_shared<CaptureLogger>(shared_from_this(), threshold_);
}

bool CaptureLogs::contains(std::string_view needle) const { return count(needle) > 0; }

// Counts lines, not occurrences: a line that holds the needle twice adds one.
size_t CaptureLogs::count(std::string_view needle) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

SimPair::SimPair(PairOptions o)
    : clock(std::make_shared<ManualClock>()),
      net(clock, o.seed, o.link),
      logs(std::make_shared<CaptureLogs>(o.logLevel)) {
  // Both associations draw from this one generator, apart from the link's own, so their draws do
  // not shift the link's losses. Seed 1 gives 7936 here.
  auto rng = std::make_shared<Rng>(o.seed * 7919 + 17);
  auto mk = [&](const char* name, uint32_t buf) {
    Config c;
    c.Name = name;
    c.LoggerFactory = logs;
    c.Clock = clock;
    c.MaxReceiveBufferSize = buf;
    c.EnableZeroChecksum = o.zeroChecksum;
    c.Random = [rng] { return rng->u32(); };
    return Association::createAssociation(c);
  };
  client = mk("client", o.clientRecvBuf);
  server = mk("server", o.serverRecvBuf);
  // Weak, so the link does not keep the associations alive; a packet for one that is gone is
  // ignored.
  std::weak_ptr<Association> wc = client, ws = server;
  net.attach(0, [wc](const Bytes& b) {
    if (auto a = wc.lock()) a->feedInbound(b);
  });
  net.attach(1, [ws](const Bytes& b) {
    if (auto a = ws.lock()) a->feedInbound(b);
  });
}

SimPair::~SimPair() {
  // Cut the link first, so no packet reaches an association while it is being closed.
  net.detach();
  for (auto& a : {client, server})
    if (!a->readLoopEnded()) a->Close();
}

void SimPair::start() {
  server->init(false);
  client->init(true);
  pump();
}

void SimPair::pump() {
  // The limit ends the loop even if a side never runs out of packets.
  for (int round = 0; round < 1000; ++round) {
    bool any = false;
    for (int side = 0; side < 2; ++side) {
      auto& a = side == 0 ? client : server;
      if (!gatherOk[side]) continue;
      auto [pkts, ok] = a->gatherOutbound();
      for (auto& p : pkts) net.send(side, std::move(p));
      any = any || !pkts.empty();
      // The last packets were already sent above; from here on this side is closed and not
      // gathered again.
      if (!ok) {
        gatherOk[side] = false;
        a->closeAssociation();
      }
    }
    if (!any) return;
  }
}

bool SimPair::runUntil(const std::function<bool()>& pred, Duration limit, const std::function<void()>& app) {
  TimePoint end = clock->now() + limit;
  for (;;) {
    if (app) app();
    pump();
    if (pred()) return true;
    TimePoint due = clock->nextDue();
    // An entry due exactly at the end still runs. On giving up, the clock stays at the last step
    // taken and is not moved to the end.
    if (due == kNoDeadline || due > end) {
      return false;
    }
    clock->advance(due - clock->now());
  }
}

bool SimPair::bothEstablished() const {
  return client->state() == established && server->state() == established;
}

Sha256::Sha256() {
  auto* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  ctx_ = c;
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const uint8_t* p, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n); }
// Finalizes the digest, so call it once, after the last update.
std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return hexString(md, n);
}

}  // namespace qv::sctp::sim
