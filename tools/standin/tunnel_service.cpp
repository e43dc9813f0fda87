#include "standin/tunnel_service.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/tls.hpp"
#include "net/websocket.hpp"
#include "sctp/socket/association.hpp"
#include "tunnel/buf_backed.hpp"
#include "tunnel/fcconn.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/frame_queue.hpp"

namespace qv::standin {

namespace {

const ErrorKind errNoTunnel("no authenticated tunnel");

// One backend connection of an agent, after the relay TLS handshake.
// Frames for the agent wait in a queue that a writer task empties with one
// write each time, as the agent's own backend writers do: a burst of packets
// costs a few system calls, not one per packet.
struct Backend {
  uint64_t id = 0;
  ConnPtr conn;
  tunnel::FrameQueue queue{tunnel::FCConn::kWriteQueueBytes, realClock()};  // as much as an agent's writer takes
  std::atomic<bool> dead{false};
  // Closed by the stand-in (a kill, the stop), not by the agent.
  std::atomic<bool> cutByUs{false};
  // Stalled until then (steady clock, in its ticks); 0: never stalled.
  std::atomic<TimePoint::rep> stalledUntil{0};
  // PONGs sent: once the agent has had one here, it times the connection
  // out when they stop.
  std::atomic<uint64_t> pongs{0};
  std::thread writer;

  bool stalled() const {
    auto u = stalledUntil.load();
    return u != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < u;
  }
  // Closes the connection from the stand-in's side.
  void cut() {
    cutByUs.store(true);
    conn->close();
  }

  ~Backend() { stop(); }
  void start() {
    writer = std::thread([this] {
      pthread_setname_np(pthread_self(), "si-bwrite");
      tunnel::FrameBytes out;
      for (;;) {
        out.clear();
        if (queue.takeAll(out, kNoDeadline) != tunnel::FrameQueue::Status::Ok) return;
        if (!conn->write(out)) {
          dead.store(true);
          queue.close(true);
          return;
        }
      }
    });
  }
  // Queues one frame (waiting while the queue is full, at most until
  // `deadline`); false once the connection is gone, while it is stalled, or
  // when the deadline passed.
  bool send(std::span<const uint8_t> payload, TimePoint deadline = kNoDeadline) {
    if (!up()) return false;
    return queue.push(payload, deadline) == tunnel::FrameQueue::Status::Ok;
  }
  // Queues all the frames if they fit now (Ok), else none of them (Timeout,
  // or ShortBuffer for a payload no frame carries), never waiting; Closed
  // once the connection is gone or while it is stalled.
  tunnel::FrameQueue::Status trySendAll(std::span<const std::span<const uint8_t>> payloads) {
    if (!up()) return tunnel::FrameQueue::Status::Closed;
    return queue.tryPushAll(payloads);
  }
  bool up() const { return !dead.load() && !stalled(); }
  // Ends the writer (the connection is closed first, so it cannot be stuck).
  void stop() {
    dead.store(true);
    queue.close(true);
    if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) writer.join();
  }
};

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return hexString(b.data(), b.size());
}

}  // namespace

// The packet link of one tunnel: what the agent's FCConn is on its side.
// Reads return one data frame from any backend connection; writes go out on
// the backend connection that delivered last (another if that fails), and
// are dropped when none is up, as a datagram link would.
class PacketLink final : public Conn {
 public:
  explicit PacketLink(uint64_t seed) : toAgent_(seed), fromAgent_(seed ^ 0x9e3779b97f4a7c15ULL) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = 0;
    auto st = in_.pop(buf, n, kNoDeadline);
    if (st == tunnel::FrameQueue::Status::ShortBuffer) return fail(ErrShortBuffer);
    if (st != tunnel::FrameQueue::Status::Ok) return fail(ErrClosed);
    return n;
  }
  // Every packet waiting, at once, as the agent's FCConn does.
  Error readMessagesUntil(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                          TimePoint deadline) override {
    auto st = in_.popMany(buf, maxEach, sizes, deadline);
    if (st == tunnel::FrameQueue::Status::Timeout) return qv::ErrTimeout;
    if (st == tunnel::FrameQueue::Status::ShortBuffer) return ErrShortBuffer;
    if (st != tunnel::FrameQueue::Status::Ok) return ErrClosed;
    return {};
  }
  Result<size_t> write(std::span<const uint8_t> msg) override;
  // All the packets on the backend connection that delivered last, when its
  // queue has room for them now; else none (the writing task then sends
  // them). With the impairment on, the writing task sends everything.
  TryWrite tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) override;
  // One frame on the backend connection that delivered last (another if
  // that fails); dropped when none takes it.
  void sendOne(std::span<const uint8_t> msg);
  // Offers to the backend connections, the one that delivered last first,
  // until `take` takes it (returns true).
  template <class Take>
  void offerToBackends(Take take);
  Error close() override {
    in_.close();
    return {};
  }
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return {"standin", "relay"}; }
  Addr remoteAddr() const override { return {"standin", "agent"}; }

  // The data frames of one read from backend b, in order.
  void deliver(const std::shared_ptr<Backend>& b, std::span<const std::span<const uint8_t>> payloads);
  void add(const std::shared_ptr<Backend>& b) {
    std::lock_guard lk(mu_);
    backends_.push_back(b);
  }
  void remove(const std::shared_ptr<Backend>& b) {
    std::lock_guard lk(mu_);
    std::erase(backends_, b);
  }
  std::vector<std::shared_ptr<Backend>> backends() const {
    std::lock_guard lk(mu_);
    return backends_;
  }
  // Each tunnel's frames are impaired on their own: a frame held back goes
  // out with a later frame of the same tunnel.
  void setImpairment(ImpairmentShares to, ImpairmentShares from) {
    toAgent_.setShares(to);
    fromAgent_.setShares(from);
  }
  ImpairmentCounts impairedToAgent() const { return toAgent_.counts(); }
  ImpairmentCounts impairedFromAgent() const { return fromAgent_.counts(); }
  // Sends on what was held back for too long without a frame after it.
  void releaseHeld(TimePoint now) {
    if (auto f = toAgent_.release(now, kLongestHold)) sendOne(*f);
    if (auto f = fromAgent_.release(now, kLongestHold)) {
      const std::span<const uint8_t> one[] = {*f};
      size_t done = 0;
      (void)in_.pushAll(one, done, now + std::chrono::milliseconds(100));
    }
  }
  // How long a frame held back waits for the next one at most.
  static constexpr Duration kLongestHold = std::chrono::milliseconds(20);

 private:
  LinkImpairment toAgent_, fromAgent_;
  // Received packets waiting for the association (about 4,000 full ones).
  tunnel::FrameQueue in_{4 << 20, realClock()};
  mutable std::mutex mu_;
  // Most recently active last.
  std::vector<std::shared_ptr<Backend>> backends_;
};

// One "/bgp-session-relay" websocket: the speaker, what it saw, and the
// task that sends its KEEPALIVEs.
struct BgpRelay {
  std::mutex mu;
  std::condition_variable wake;
  BgpRelayRecord rec;
  std::optional<BGPSpeaker> speaker;
  bool closed = false;

  // Brings the record up to what the speaker saw (mu held). The speaker's
  // lists only grow, so only their new ends are copied.
  void note() {
    const auto& sp = *speaker;
    if (rec.types.size() != sp.types().size()) rec.types = sp.types();
    if (rec.routerOpen.empty()) rec.routerOpen.assign(sp.routerOpen().begin(), sp.routerOpen().end());
    rec.updates = sp.updates();
    rec.prefixes.insert(rec.prefixes.end(), sp.prefixes().begin() + static_cast<long>(rec.prefixes.size()),
                        sp.prefixes().end());
    for (size_t i = rec.rawUpdates.size(); i < sp.rawUpdates().size(); ++i)
      rec.rawUpdates.emplace_back(sp.rawUpdates()[i].begin(), sp.rawUpdates()[i].end());
    if (rec.sentTypes.size() != sp.sentTypes().size()) rec.sentTypes = sp.sentTypes();
    if (!sp.problem().empty()) rec.problem = sp.problem();
  }
};

struct Tunnel {
  std::string key;
  std::shared_ptr<PacketLink> link;
  std::mutex mu;
  std::shared_ptr<sctp::Association> assoc;
  std::shared_ptr<mux::Session> session;
  std::unique_ptr<net::HTTPServer> http;
  bool stopped = false;
  std::atomic<bool> authed{false};
  // The tunnel's task has finished: a new association under the same name
  // gets a new tunnel.
  std::atomic<bool> ended{false};
  std::thread task;
};

struct TunnelService::Impl {
  TunnelOptions opts;
  CertKey ca;
  std::shared_ptr<const net::TLSContext> relayTLS, outerTLS;
  std::unique_ptr<TCPListener> tcpListener;
  std::shared_ptr<TCPListener> wssTCP;
  std::unique_ptr<net::HTTPServer> wssServer;
  std::thread acceptTask, wssTask;

  mutable std::mutex mu;
  bool stopped = false;
  AuthAnswer auth = AuthAnswer::Accept;
  bool answerHealth = true;
  int ixpPacketsStatus = 200;
  uint64_t seed = 0;
  // The impairments of every tunnel's data frames towards the agent and
  // from it; every tunnel's link, for their counts (guarded by mu).
  ImpairmentShares toAgent, fromAgent;
  std::vector<std::shared_ptr<PacketLink>> links;
  std::vector<StallRecord> stallRecords;
  std::atomic<uint64_t> killed{0};

  // The task that pings the backend connections and kills one now and
  // then; its settings and schedule are guarded by chaosMu.
  std::mutex chaosMu;
  std::condition_variable chaosWake;
  bool chaosStop = false;
  Duration pingEvery{0}, killEvery{0};
  size_t killKeep = 2;
  TimePoint nextPing = kNoDeadline, nextKill = kNoDeadline;
  std::thread chaosTask;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::vector<std::shared_ptr<Tunnel>> endedTunnels;  // joined at stop
  // The agent's tunnel: the last one that authenticated with an identity
  // other than a relay worker's.
  std::shared_ptr<Tunnel> lastAuthed;
  // The relay worker's tunnel that authenticated last.
  std::shared_ptr<Tunnel> lastWorker;
  std::set<std::string> relayTokens;
  std::vector<std::string> issuedTokens;
  RelayTokenAnswer tokenAnswer = RelayTokenAnswer::Issue;
  BGPSpeakerConfig speakerCfg;
  std::vector<std::shared_ptr<BgpRelay>> bgpRelays;
  std::vector<TunnelRecord> records;
  std::map<uint64_t, std::shared_ptr<Backend>> backends;
  uint64_t nextBackend = 1;
  uint64_t accepted = 0;
  std::list<std::thread> tasks;

  void runChaos();
  void pingAll();
  void killOnePerTunnel();
  void record(TunnelRecord r) {
    r.at = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    records.push_back(std::move(r));
  }

  void spawn(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (stopped) return;
    tasks.emplace_back(std::move(fn));
  }
  void serveBackend(ConnPtr conn, const std::string& key);
  std::shared_ptr<Tunnel> tunnelFor(const std::string& key);
  void runTunnel(const std::shared_ptr<Tunnel>& t);
  bool checkAuth(const std::shared_ptr<Tunnel>& t, const std::string& msg, std::string& uuid);
  net::Response serviceRequest(const std::shared_ptr<Tunnel>& t, net::Request& req);
  void serveBGPRelay(const std::shared_ptr<net::WsConn>& ws, const std::shared_ptr<BgpRelay>& relay);
};

Result<size_t> PacketLink::write(std::span<const uint8_t> msg) {
  if (!toAgent_.active()) {
    sendOne(msg);
    return msg.size();
  }
  thread_local std::vector<Bytes> out;
  out.clear();
  toAgent_.pass(msg, out, std::chrono::steady_clock::now());
  for (const auto& f : out) sendOne(f);
  return msg.size();
}

template <class Take>
void PacketLink::offerToBackends(Take take) {
  // The list is kept per thread for its capacity, and let go of after use.
  thread_local std::vector<std::shared_ptr<Backend>> list;
  {
    std::lock_guard lk(mu_);
    list.assign(backends_.rbegin(), backends_.rend());
  }
  for (const auto& b : list)
    if (take(*b)) break;
  list.clear();
}

void PacketLink::sendOne(std::span<const uint8_t> msg) {
  offerToBackends([&](Backend& b) { return b.send(msg); });
}

Conn::TryWrite PacketLink::tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) {
  if (toAgent_.active()) return {true, {}};
  // With no backend connection up the packets are dropped, as the waiting
  // path would; a full queue (or a packet no frame carries) is left to the
  // writing task, which waits or drops.
  TryWrite r;
  offerToBackends([&](Backend& b) {
    auto st = b.trySendAll(msgs);
    if (st == tunnel::FrameQueue::Status::Closed) return false;
    r.wouldWait = st != tunnel::FrameQueue::Status::Ok;
    return true;
  });
  return r;
}

void PacketLink::deliver(const std::shared_ptr<Backend>& b, std::span<const std::span<const uint8_t>> payloads) {
  {
    std::lock_guard lk(mu_);
    if (backends_.empty() || backends_.back() != b) {
      std::erase(backends_, b);
      backends_.push_back(b);
    }
  }
  thread_local std::vector<std::span<const uint8_t>> kept;
  thread_local std::vector<Bytes> impaired;
  kept.clear();
  impaired.clear();
  if (!fromAgent_.active()) {
    kept.assign(payloads.begin(), payloads.end());
  } else {
    const auto now = std::chrono::steady_clock::now();
    for (auto p : payloads) fromAgent_.pass(p, impaired, now);
    for (const auto& f : impaired) kept.push_back(f);
  }
  // Waits while the association is behind: the backend connection's TCP
  // then pushes back, as a real link would, instead of losing packets.
  size_t done = 0;
  (void)in_.pushAll(kept, done, kNoDeadline);
}

std::shared_ptr<Tunnel> TunnelService::Impl::tunnelFor(const std::string& key) {
  std::lock_guard lk(mu);
  if (stopped) return nullptr;
  auto& t = tunnels[key];
  if (t && t->ended.load()) {
    endedTunnels.push_back(t);
    t.reset();
  }
  if (!t) {
    t = std::make_shared<Tunnel>();
    t->key = key;
    t->link = std::make_shared<PacketLink>(seed + links.size());
    t->link->setImpairment(toAgent, fromAgent);
    links.push_back(t->link);
    t->task = std::thread([this, t = t] {
      runTunnel(t);
      t->authed.store(false);
      t->ended.store(true);
    });
  }
  return t;
}

void TunnelService::Impl::serveBackend(ConnPtr conn, const std::string& key) {
  pthread_setname_np(pthread_self(), "si-bread");
  auto t = tunnelFor(key);
  if (!t) {
    conn->close();
    return;
  }
  auto b = std::make_shared<Backend>();
  b->conn = conn;
  b->start();
  {
    std::lock_guard lk(mu);
    b->id = nextBackend++;
    backends[b->id] = b;
  }
  t->link->add(b);
  tunnel::FrameReader fr;
  static const uint8_t pong[] = {'P', 'O', 'N', 'G'};
  bool up = true;
  std::vector<std::span<const uint8_t>> data;
  while (up) {
    data.clear();
    while (auto f = fr.next()) {
      // A stalled relay answers nothing and passes nothing on.
      if (b->stalled()) continue;
      auto kind = tunnel::classifyFrame(*f);
      if (kind == tunnel::FrameKind::Ping) {
        if (!b->send(pong)) up = false;
        else b->pongs++;
      } else if (kind == tunnel::FrameKind::Data) {
        data.push_back(*f);
      }
      if (!up) break;
    }
    if (!data.empty()) t->link->deliver(b, data);
    if (!up) break;
    auto n = conn->read(fr.space());
    if (!n) break;
    fr.commit(*n);
  }
  b->dead.store(true);
  t->link->remove(b);
  conn->close();
  b->stop();
  std::lock_guard lk(mu);
  backends.erase(b->id);
  for (auto& s : stallRecords)
    if (s.backend == b->id && !s.endedAt) {
      s.endedAt = std::chrono::steady_clock::now();
      s.endedByAgent = !b->cutByUs.load();
    }
}

void TunnelService::Impl::runChaos() {
  pthread_setname_np(pthread_self(), "si-chaos");
  std::unique_lock lk(chaosMu);
  while (!chaosStop) {
    auto next = std::min(nextPing, nextKill);
    // Frames held back by a reordering link wait a short while at most.
    bool reordering;
    {
      std::lock_guard m(mu);
      reordering = toAgent.reorder > 0 || fromAgent.reorder > 0;
    }
    if (reordering) next = std::min(next, std::chrono::steady_clock::now() + PacketLink::kLongestHold / 2);
    if (next == kNoDeadline) chaosWake.wait(lk);
    else chaosWake.wait_until(lk, next);
    if (chaosStop) return;
    auto now = std::chrono::steady_clock::now();
    if (reordering) {
      std::vector<std::shared_ptr<PacketLink>> list;
      {
        std::lock_guard m(mu);
        list = links;
      }
      lk.unlock();
      for (auto& l : list) l->releaseHeld(now);
      lk.lock();
    }
    if (now >= nextPing) {
      nextPing = now + pingEvery;
      lk.unlock();
      pingAll();
      lk.lock();
    }
    if (now >= nextKill) {
      nextKill = now + killEvery;
      lk.unlock();
      killOnePerTunnel();
      lk.lock();
    }
  }
}

void TunnelService::Impl::pingAll() {
  static const uint8_t ping[] = {'P', 'I', 'N', 'G'};
  std::map<uint64_t, std::shared_ptr<Backend>> list;
  {
    std::lock_guard lk(mu);
    list = backends;
  }
  // A connection whose queue stays full is skipped this time rather than
  // holding up the others' pings.
  for (auto& [id, b] : list) (void)b->send(ping, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
}

void TunnelService::Impl::killOnePerTunnel() {
  std::vector<std::shared_ptr<Tunnel>> list;
  size_t keep;
  {
    std::lock_guard lk(chaosMu);
    keep = killKeep;
  }
  {
    std::lock_guard lk(mu);
    for (auto& [key, t] : tunnels)
      if (t && !t->ended.load()) list.push_back(t);
  }
  for (auto& t : list) {
    std::vector<std::shared_ptr<Backend>> up;
    for (auto& b : t->link->backends())
      if (!b->dead.load() && !b->stalled()) up.push_back(b);
    if (up.size() <= keep) continue;
    auto oldest = std::min_element(up.begin(), up.end(), [](auto& x, auto& y) { return x->id < y->id; });
    (*oldest)->cut();
    killed++;
  }
}

bool TunnelService::Impl::checkAuth(const std::shared_ptr<Tunnel>& t, const std::string& msg, std::string& uuid) {
  TunnelRecord r;
  r.kind = "auth";
  r.key = t->key;
  bool ok = false;
  std::string token;
  if (msg.rfind("AUTH:", 0) == 0) {
    auto bar = msg.find('|', 5);
    if (bar != std::string::npos) {
      uuid = msg.substr(5, bar - 5);
      token = msg.substr(bar + 1);
      std::lock_guard lk(mu);
      if (uuid == "relay") {
        // A worker's one-time relay token.
        ok = relayTokens.erase(token) > 0;
      } else {
        ok = !opts.knows || opts.knows(uuid, token);
      }
    }
  }
  // The token is a secret: the record keeps only the UUID.
  r.body = uuid;
  r.ok = ok;
  record(std::move(r));
  return ok;
}

void TunnelService::Impl::runTunnel(const std::shared_ptr<Tunnel>& t) {
  sctp::Config sc;
  sc.Name = "standin";
  sc.NetConn = t->link;
  sc.LoggerFactory = newDefaultLoggerFactory(LogLevel::Error);
  auto a = sctp::Association::Server(std::move(sc));
  if (!a) return;
  {
    std::lock_guard lk(t->mu);
    t->assoc = *a;
    if (t->stopped) return;
  }
  auto st = (*a)->AcceptStream();
  if (!st) return;
  auto rwc = std::make_shared<tunnel::BufferBackedIOReadWriteCloser>(*st);
  auto sess = mux::Session::server(rwc);
  {
    std::lock_guard lk(t->mu);
    t->session = sess;
    if (t->stopped) {
      (void)sess->close();
      return;
    }
  }
  auto authStream = sess->acceptStream(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!authStream) return;
  std::vector<uint8_t> buf(1000);
  auto n = (*authStream)->read(buf);
  std::string msg = n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : "";
  std::string uuid;
  bool known = checkAuth(t, msg, uuid);
  AuthAnswer mode;
  {
    std::lock_guard lk(mu);
    mode = auth;
  }
  std::string reply = mode == AuthAnswer::OKNewline ? "OK\n" : (mode == AuthAnswer::Accept && known) ? "OK" : "NO";
  if (reply == "OK") {
    // Before the answer: once the agent has it, requests go to this tunnel.
    t->authed.store(true);
    // A relay worker's tunnel carries one BGP session; control requests
    // stay with the agent.
    std::lock_guard lk(mu);
    (uuid != "relay" ? lastAuthed : lastWorker) = t;
  }
  (void)writeString(**authStream, reply);
  (void)(*authStream)->close();

  net::HTTPServerOptions ho;
  ho.idleTimeout = std::chrono::seconds(120);
  auto server = std::make_unique<net::HTTPServer>([this, t](net::Request& req) { return serviceRequest(t, req); }, ho);
  net::HTTPServer* srv = server.get();
  {
    std::lock_guard lk(t->mu);
    if (t->stopped) return;
    t->http = std::move(server);
  }
  srv->serve(net::funcListener([sess]() -> Result<ConnPtr> {
    auto s = sess->acceptStream();
    if (!s) return fail(s.error());
    return ConnPtr(*s);
  }, [sess] { (void)sess->close(); }));
  t->authed.store(false);
  // The tunnel is over: its association goes, then the multiplexer.
  (void)(*a)->closeAssociation();
  (void)sess->close();
}

namespace {

// A 101 answer that switches the stream to whatever `fn` does with it.
net::Response rawUpgrade(std::function<void(ConnPtr)> fn) {
  net::Response r;
  r.status = 101;
  r.headers.set("Upgrade", "raw");
  r.headers.set("Connection", "Upgrade");
  r.hijack = [fn = std::move(fn)](ConnPtr c, std::string buffered) {
    // Raw endpoints are used by clients that wait for the 101 first, so
    // nothing is buffered past the request.
    (void)buffered;
    fn(c);
    (void)c->close();
  };
  return r;
}

// Whether "a&b=c&..." has the key `key`.
bool hasQueryKey(const std::string& query, std::string_view key) {
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + i, amp - i);
    if (part.substr(0, part.find('=')) == key) return true;
    i = amp + 1;
  }
  return false;
}

uint64_t queryN(const net::Request& req) {
  try {
    return std::stoull(req.queryParam("n"));
  } catch (...) {
    return 0;
  }
}

}  // namespace

net::Response TunnelService::Impl::serviceRequest(const std::shared_ptr<Tunnel>& t, net::Request& req) {
  TunnelRecord r;
  r.key = t->key;
  r.method = req.method;
  r.target = req.url;
  r.headers = req.headers;
  r.body = req.body;
  const std::string path = req.path();
  net::Response resp;

  if (path == "/") {
    r.kind = "health";
    bool answer;
    {
      std::lock_guard lk(mu);
      answer = answerHealth;
    }
    r.ok = answer;
    record(std::move(r));
    if (!answer) {
      // No answer at all: the request is held until the agent gives up on
      // it (its limit is 10 s) or the stream ends, then the stream is cut.
      if (req.context) (void)req.context->sleep(std::chrono::seconds(30));
      resp.hijack = [](ConnPtr c, std::string) { (void)c->close(); };
      return resp;
    }
    resp.body = "ok";
    return resp;
  }
  if (path == "/get-relay-token") {
    r.kind = "relay-token";
    RelayTokenAnswer answer;
    {
      std::lock_guard lk(mu);
      answer = tokenAnswer;
    }
    r.ok = answer == RelayTokenAnswer::Issue;
    record(std::move(r));
    if (answer == RelayTokenAnswer::Refuse) {
      resp.status = 403;
      return resp;
    }
    if (answer == RelayTokenAnswer::Empty) return resp;
    std::string token = randomHex(16);
    {
      std::lock_guard lk(mu);
      relayTokens.insert(token);
      issuedTokens.push_back(token);
    }
    resp.body = token;
    return resp;
  }
  if (path == "/bgp-session-relay") {
    auto up = net::websocketUpgrade(req);
    if (!up) {
      resp.status = 400;
      return resp;
    }
    auto relay = std::make_shared<BgpRelay>();
    relay->rec.key = t->key;
    relay->rec.target = req.url;
    relay->rec.query = req.query();
    relay->rec.headers = req.headers;
    BGPSpeakerConfig cfg;
    {
      std::lock_guard lk(mu);
      cfg = speakerCfg;
    }
    cfg.hotStart = hasQueryKey(req.query(), "hot-start");
    relay->speaker.emplace(cfg);
    up->hijack = [this, r, relay](ConnPtr c, std::string buffered) mutable {
      auto ws = std::make_shared<net::WsConn>(c, net::WsRole::Server, net::WsOpcode::Binary, buffered);
      {
        std::lock_guard lk(mu);
        bgpRelays.push_back(relay);
      }
      r.kind = "bgp-relay";
      r.body.clear();
      record(std::move(r));
      serveBGPRelay(ws, relay);
    };
    return *up;
  }
  if (path == "/upload-ixp-data" || path == "/upload-ixp-bad-packets" || path == "/ixp-unknown-packets") {
    r.kind = "ixp-upload";
    record(std::move(r));
    // The packet reports that an agent relays from local tools are answered
    // as the test says; the sweep upload always succeeds.
    if (path != "/upload-ixp-data") {
      std::lock_guard lk(mu);
      resp.status = ixpPacketsStatus;
    }
    return resp;
  }
  if (path == "/echo") {
    return rawUpgrade([](ConnPtr c) {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = c->read(buf);
        if (!n || writeAll(*c, std::span<const uint8_t>(buf.data(), *n))) return;
      }
    });
  }
  if (path == "/sink") {
    uint64_t want = queryN(req);
    return rawUpgrade([want](ConnPtr c) {
      std::vector<uint8_t> buf(64 * 1024);
      uint64_t got = 0;
      while (got < want) {
        auto n = c->read(buf);
        if (!n) return;
        got += *n;
      }
      (void)writeString(*c, "done");
    });
  }
  if (path == "/source") {
    uint64_t want = queryN(req);
    return rawUpgrade([want](ConnPtr c) {
      std::vector<uint8_t> buf(32 * 1024, 'x');
      uint64_t sent = 0;
      while (sent < want) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - sent));
        if (writeAll(*c, std::span<const uint8_t>(buf.data(), n))) return;
        sent += n;
      }
      // Wait for the client to close (so the data is not cut short).
      (void)c->read(buf);
    });
  }
  r.kind = "request";
  record(std::move(r));
  resp.status = 404;
  resp.body = "not found";
  return resp;
}

void TunnelService::Impl::serveBGPRelay(const std::shared_ptr<net::WsConn>& ws, const std::shared_ptr<BgpRelay>& relay) {
  // KEEPALIVEs go out from a task of their own while the reader waits.
  std::thread keeper([ws, relay] {
    pthread_setname_np(pthread_self(), "si-bgpka");
    std::unique_lock lk(relay->mu);
    while (!relay->closed) {
      auto next = relay->speaker->nextKeepalive();
      if (!next) {
        relay->wake.wait(lk);
        continue;
      }
      if (relay->wake.wait_until(lk, *next) != std::cv_status::timeout) continue;
      auto out = relay->speaker->tick(std::chrono::steady_clock::now());
      relay->note();
      lk.unlock();
      for (const auto& m : out) (void)ws->write(m);
      lk.lock();
    }
  });

  bool haveProxyLine = false, haveFirst = false;
  for (;;) {
    // The agent's messages are at most 32 KiB; a larger one is a fault.
    auto m = ws->readMessage(1 << 20);
    if (!m) break;
    std::string data = std::move(*m);
    if (!haveProxyLine) {
      // The PROXY line is a message of its own; should data follow it in
      // the same message, it is taken as BGP bytes.
      haveProxyLine = true;
      auto crlf = data.find("\r\n");
      std::string line = crlf == std::string::npos ? data : data.substr(0, crlf + 2);
      data = crlf == std::string::npos ? "" : data.substr(crlf + 2);
      std::lock_guard lk(relay->mu);
      relay->rec.proxyLine = line;
    }
    if (data.empty()) continue;
    std::vector<Bytes> out;
    bool over;
    {
      std::lock_guard lk(relay->mu);
      const auto now = std::chrono::steady_clock::now();
      if (!haveFirst) {
        relay->rec.firstBytes = data;
        relay->rec.firstDataAt = now;
      }
      haveFirst = true;
      relay->rec.bytesIn += data.size();
      relay->rec.lastDataAt = now;
      auto r = relay->speaker->receive(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
          std::chrono::steady_clock::now());
      if (r) out = std::move(*r);
      relay->note();
      over = relay->speaker->over();
    }
    relay->wake.notify_all();
    for (const auto& msg : out) (void)ws->write(msg);
    // A broken stream or the router's NOTIFICATION ends the session, as a
    // real speaker would end it.
    if (over) break;
  }
  {
    std::lock_guard lk(relay->mu);
    relay->closed = true;
    relay->rec.open = false;
  }
  relay->wake.notify_all();
  keeper.join();
  (void)ws->close();
}

Result<std::unique_ptr<TunnelService>> TunnelService::start(TunnelOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->seed = impl->opts.impairmentSeed ? impl->opts.impairmentSeed : std::random_device{}() | 1;
  auto ca = makeCA("quorvane stand-in relay CA");
  if (!ca) return fail(ca.error());
  impl->ca = *ca;
  auto cert = makeServerCert(*ca, impl->opts.dnsNames, {});
  if (!cert) return fail(cert.error());

  auto tls = relayServerTLS(*cert);
  if (!tls) return fail(tls.error());
  impl->relayTLS = *tls;
  impl->auth = impl->opts.auth;

  Impl* self = impl.get();
  if (!impl->opts.tcpListen.empty()) {
    auto ln = TCPListener::listen(impl->opts.tcpListen);
    if (!ln) return fail(ln.error());
    impl->tcpListener = std::move(*ln);
    impl->acceptTask = std::thread([self] {
      for (;;) {
        auto c = self->tcpListener->accept();
        if (!c) return;
        {
          std::lock_guard lk(self->mu);
          self->accepted++;
        }
        self->spawn([self, raw = *c] {
          auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
          auto t = net::tlsServer(raw, self->relayTLS, ctx);
          ctx->cancel();
          if (!t) {
            raw->close();
            return;
          }
          self->serveBackend(*t, (*t)->requestedServerName());
        });
      }
    });
  }

  if (!impl->opts.wssListen.empty()) {
    // The outer TLS of the websocket relay is not verified by agents.
    net::TLSConfig outer;
    outer.certificate = net::TLSCertificate{cert->certPEM, cert->keyPEM};
    auto o = net::TLSContext::make(outer, net::TLSRole::Server);
    if (!o) return fail(o.error());
    impl->outerTLS = *o;
    auto ln = TCPListener::listen(impl->opts.wssListen);
    if (!ln) return fail(ln.error());
    impl->wssTCP = std::shared_ptr<TCPListener>(std::move(*ln));
    impl->wssServer = std::make_unique<net::HTTPServer>([self](net::Request& req) {
      auto up = net::websocketUpgrade(req);
      if (!up) {
        net::Response r;
        r.status = 400;
        return r;
      }
      {
        std::lock_guard lk(self->mu);
        self->accepted++;
      }
      up->hijack = [self](ConnPtr c, std::string buffered) {
        auto ws = std::make_shared<net::WsConn>(c, net::WsRole::Server, net::WsOpcode::Binary, buffered);
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
        auto t = net::tlsServer(ws, self->relayTLS, ctx);
        ctx->cancel();
        if (!t) {
          (void)ws->close();
          return;
        }
        self->serveBackend(*t, (*t)->requestedServerName());
      };
      return *up;
    });
    auto listener = net::tlsListener(net::tcpListener(impl->wssTCP), impl->outerTLS);
    impl->wssTask = std::thread([self, listener] { (void)self->wssServer->serve(listener); });
  }
  impl->chaosTask = std::thread([self] { self->runChaos(); });
  return std::unique_ptr<TunnelService>(new TunnelService(impl));
}

TunnelService::TunnelService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TunnelService::~TunnelService() { stop(); }

void TunnelService::stop() {
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::map<uint64_t, std::shared_ptr<Backend>> backends;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    tunnels = impl_->tunnels;
    for (size_t i = 0; i < impl_->endedTunnels.size(); ++i)
      tunnels["ended " + std::to_string(i)] = impl_->endedTunnels[i];
    backends = impl_->backends;
    impl_->lastAuthed.reset();
    impl_->lastWorker.reset();
  }
  {
    std::lock_guard lk(impl_->chaosMu);
    impl_->chaosStop = true;
  }
  impl_->chaosWake.notify_all();
  if (impl_->chaosTask.joinable()) impl_->chaosTask.join();
  if (impl_->tcpListener) impl_->tcpListener->close();
  if (impl_->acceptTask.joinable()) impl_->acceptTask.join();
  if (impl_->wssServer) impl_->wssServer->close();
  if (impl_->wssTask.joinable()) impl_->wssTask.join();
  for (auto& [id, b] : backends) b->cut();
  for (auto& [key, t] : tunnels) {
    std::shared_ptr<sctp::Association> assoc;
    std::shared_ptr<mux::Session> sess;
    {
      std::lock_guard lk(t->mu);
      t->stopped = true;
      assoc = t->assoc;
      sess = t->session;
    }
    // The association first: that ends the stream reads the multiplexer's
    // reading task may be waiting in.
    if (assoc) (void)assoc->closeAssociation();
    t->link->close();
    if (sess) (void)sess->close();
  }
  for (auto& [key, t] : tunnels) {
    if (t->task.joinable()) t->task.join();
    std::lock_guard lk(t->mu);
    t->http.reset();
  }
  std::list<std::thread> tasks;
  {
    std::lock_guard lk(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  for (auto& th : tasks) th.join();
  impl_->wssServer.reset();
}

std::string TunnelService::tcpAddress() const {
  return impl_->tcpListener ? impl_->tcpListener->addr().address : "";
}
std::string TunnelService::wssAddress() const { return impl_->wssTCP ? impl_->wssTCP->addr().address : ""; }
const std::string& TunnelService::caPEM() const { return impl_->ca.certPEM; }

void TunnelService::setAuth(AuthAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->auth = a;
}
void TunnelService::setRelayTokenAnswer(RelayTokenAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->tokenAnswer = a;
}
void TunnelService::setBGPSpeaker(BGPSpeakerConfig c) {
  std::lock_guard lk(impl_->mu);
  impl_->speakerCfg = c;
}
void TunnelService::setDropShare(double p) {
  ImpairmentShares to, from;
  {
    std::lock_guard lk(impl_->mu);
    to = impl_->toAgent;
    from = impl_->fromAgent;
  }
  to.drop = from.drop = p;
  setImpairment(to, from);
}

void TunnelService::setImpairment(ImpairmentShares toAgent, ImpairmentShares fromAgent) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->toAgent = toAgent;
    impl_->fromAgent = fromAgent;
    for (auto& l : impl_->links) l->setImpairment(toAgent, fromAgent);
  }
  // The chaos task looks at the reordering share for its next wake-up.
  {
    std::lock_guard lk(impl_->chaosMu);
  }
  impl_->chaosWake.notify_all();
}
uint64_t TunnelService::impairmentSeed() const { return impl_->seed; }

namespace {
ImpairmentCounts& operator+=(ImpairmentCounts& a, const ImpairmentCounts& b) {
  a.frames += b.frames;
  a.dropped += b.dropped;
  a.duplicated += b.duplicated;
  a.reordered += b.reordered;
  return a;
}
}  // namespace

ImpairmentCounts TunnelService::impairedToAgent() const {
  ImpairmentCounts c;
  std::lock_guard lk(impl_->mu);
  for (auto& l : impl_->links) c += l->impairedToAgent();
  return c;
}
ImpairmentCounts TunnelService::impairedFromAgent() const {
  ImpairmentCounts c;
  std::lock_guard lk(impl_->mu);
  for (auto& l : impl_->links) c += l->impairedFromAgent();
  return c;
}

void TunnelService::setPingInterval(Duration every) {
  {
    std::lock_guard lk(impl_->chaosMu);
    impl_->pingEvery = every;
    impl_->nextPing = every > Duration::zero() ? std::chrono::steady_clock::now() + every : kNoDeadline;
  }
  impl_->chaosWake.notify_all();
}

void TunnelService::setBackendKiller(Duration every, size_t keep) {
  {
    std::lock_guard lk(impl_->chaosMu);
    impl_->killEvery = every;
    impl_->killKeep = keep;
    impl_->nextKill = every > Duration::zero() ? std::chrono::steady_clock::now() + every : kNoDeadline;
  }
  impl_->chaosWake.notify_all();
}

uint64_t TunnelService::killedBackends() const { return impl_->killed.load(); }

std::optional<uint64_t> TunnelService::stallOneBackend(Duration d, bool workerTunnel) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(impl_->mu);
    t = workerTunnel ? impl_->lastWorker : impl_->lastAuthed;
  }
  if (!t) return std::nullopt;
  // The most recently active last. Only a connection on which the agent
  // has had a PONG is timed out by it when they stop.
  auto list = t->link->backends();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto& b = *it;
    if (b->dead.load() || b->stalled() || b->pongs.load() == 0) continue;
    StallRecord r;
    r.backend = b->id;
    r.from = std::chrono::steady_clock::now();
    r.until = r.from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    {
      std::lock_guard lk(impl_->mu);
      impl_->stallRecords.push_back(r);
    }
    b->stalledUntil.store(r.until.time_since_epoch().count());
    return r.backend;
  }
  return std::nullopt;
}

std::vector<StallRecord> TunnelService::stalls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stallRecords;
}
void TunnelService::setAnswerHealth(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->answerHealth = on;
}

void TunnelService::setIXPPacketsStatus(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->ixpPacketsStatus = status;
}

std::vector<TunnelRecord> TunnelService::ixpUploads() const {
  std::vector<TunnelRecord> out;
  for (auto& r : records())
    if (r.kind == "ixp-upload") out.push_back(std::move(r));
  return out;
}

void TunnelService::killBackends() {
  std::map<uint64_t, std::shared_ptr<Backend>> backends;
  {
    std::lock_guard lk(impl_->mu);
    backends = impl_->backends;
  }
  for (auto& [id, b] : backends) b->cut();
}

bool TunnelService::killOneBackend() {
  std::shared_ptr<Backend> b;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->backends.empty()) return false;
    b = impl_->backends.begin()->second;
  }
  b->cut();
  return true;
}

Result<ConnPtr> TunnelService::openStream() {
  std::shared_ptr<mux::Session> sess;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->lastAuthed || !impl_->lastAuthed->authed.load()) return fail(errNoTunnel);
    std::lock_guard tl(impl_->lastAuthed->mu);
    sess = impl_->lastAuthed->session;
  }
  if (!sess) return fail(errNoTunnel);
  auto s = sess->openStream();
  if (!s) return fail(s.error());
  return ConnPtr(*s);
}

Result<net::Response> TunnelService::request(const std::string& method, const std::string& target,
                                             const std::string& body, Duration timeout, const net::Headers& headers) {
  net::HTTPTransportOptions to;
  to.maxIdleConnsPerHost = 0;
  to.dial = [this](const net::DialTarget&, const ContextPtr&) { return openStream(); };
  auto transport = std::make_shared<net::HTTPTransport>(to);
  net::HTTPClientOptions co;
  co.timeout = timeout;
  co.checkRedirect = net::refuseRedirects(Error::withText(errNoTunnel, "redirects are not followed"));
  net::HTTPClient client(transport, co);
  net::Request req;
  req.method = method;
  req.url = "http://blah" + target;
  req.body = body;
  for (const auto& [name, value] : headers.all()) req.headers.add(name, value);
  return client.do_(req);
}

bool TunnelService::connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastAuthed && impl_->lastAuthed->authed.load();
}

std::vector<TunnelRecord> TunnelService::records() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records;
}

std::vector<BgpRelayRecord> TunnelService::bgpRelays() const {
  std::vector<std::shared_ptr<BgpRelay>> list;
  {
    std::lock_guard lk(impl_->mu);
    list = impl_->bgpRelays;
  }
  std::vector<BgpRelayRecord> out;
  for (const auto& r : list) {
    std::lock_guard lk(r->mu);
    out.push_back(r->rec);
  }
  return out;
}

std::vector<BgpRelayProgress> TunnelService::bgpRelayProgress() const {
  std::vector<std::shared_ptr<BgpRelay>> list;
  {
    std::lock_guard lk(impl_->mu);
    list = impl_->bgpRelays;
  }
  std::vector<BgpRelayProgress> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    std::lock_guard lk(r->mu);
    out.push_back({r->rec.proxyLine, r->rec.bytesIn, r->rec.routerOpen.size(), r->rec.firstDataAt,
                   r->rec.lastDataAt, r->rec.open});
  }
  return out;
}

std::vector<std::string> TunnelService::issuedRelayTokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->issuedTokens;
}

uint64_t TunnelService::backendConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

uint64_t TunnelService::liveBackends() const {
  std::lock_guard lk(impl_->mu);
  return impl_->backends.size();
}

}  // namespace qv::standin
