/*
 * Accepts TLS connections and gives each a thread that runs the handshake, registers a peer and
 * handles its frames until the connection ends. A second thread per connection sends pings when an
 * interval is set. Counters, peers and the thread list are shared under one mutex, while each peer
 * guards its own writes. Closing a peer is what makes its threads finish; the connection's thread
 * then removes the peer from the map itself.
 */
#include "standin/relay.hpp"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/tcp.hpp"
#include "net/tls.hpp"
#include "tunnel/frame.hpp"

namespace qv::standin {

namespace {

class Peer final : public RelayPeer {
 public:
  Peer(uint64_t id, ConnPtr c) : id_(id), c_(std::move(c)) {}
  // The ping thread, the read loop and a data callback may send at the same time; writeMu_ keeps
  // their frames from mixing and guards the reused buffer. close() does not take it, so it need
  // not wait for a write in progress.
  bool send(std::span<const uint8_t> payload) override {
    std::lock_guard lk(writeMu_);
    out_.clear();
    tunnel::appendFrame(out_, payload);
    return static_cast<bool>(c_->write(out_));
  }
  void close() override {
    {
      // Set under mu_ so that wait() cannot check closed_, miss the notification and then sleep
      // its full interval.
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    c_->close();
  }
  uint64_t id() const override { return id_; }
  // Sleeps up to d; false once closed.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return closed_; });
  }
  Conn& conn() { return *c_; }

 private:
  uint64_t id_;
  ConnPtr c_;
  std::mutex writeMu_;
  std::vector<uint8_t> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

struct Relay::Impl {
  RelayOptions opts;
  CertKey ca;
  std::shared_ptr<const net::TLSContext> tls;
  std::unique_ptr<TCPListener> listener;
  std::thread acceptTask;

  mutable std::mutex mu;
  RelayStats stats;
  std::vector<std::string> certs, names;
  std::map<uint64_t, std::shared_ptr<Peer>> peers;
  std::list<std::thread> tasks;
  uint64_t nextId = 1;
  bool stopped = false;

  void serve(const std::shared_ptr<SocketConn>& raw);
  void readLoop(Peer& p);
};

Result<std::unique_ptr<Relay>> Relay::start(RelayOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  auto ca = makeCA("quorvane stand-in relay CA");
  if (!ca) return fail(ca.error());
  impl->ca = *ca;
  auto cert = makeServerCert(*ca, impl->opts.dnsNames, impl->opts.ips);
  if (!cert) return fail(cert.error());
  auto tls = relayServerTLS(*cert);
  if (!tls) return fail(tls.error());
  impl->tls = *tls;
  auto ln = TCPListener::listen(impl->opts.listen);
  if (!ln) return fail(ln.error());
  impl->listener = std::move(*ln);
  Impl* self = impl.get();
  impl->acceptTask = std::thread([self] {
    for (;;) {
      auto c = self->listener->accept();
      if (!c) return;
      std::lock_guard lk(self->mu);
      if (self->stopped) {
        (*c)->close();
        return;
      }
      self->stats.accepted++;
      self->tasks.emplace_back([self, conn = *c] { self->serve(conn); });
    }
  });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

void Relay::Impl::serve(const std::shared_ptr<SocketConn>& raw) {
  auto ctx = Context::withTimeout(Context::background(), opts.handshakeLimit);
  auto t = net::tlsServer(raw, tls, ctx);
  ctx->cancel();
  if (!t) return;
  auto peer = std::make_shared<Peer>(0, *t);
  {
    std::lock_guard lk(mu);
    // stop() may have run during the handshake, when this connection was not yet in peers and so
    // was not closed. Without this check the thread would go on reading, and stop() could hang
    // joining it.
    if (stopped) {
      (*t)->close();
      return;
    }
    stats.handshakes++;
    auto der = (*t)->peerCertificate();
    // An empty entry stands for a missing certificate, so that certs and names keep the same index
    // for the same connection.
    certs.push_back(der.empty() ? "" : net::derToPEM(der));
    names.push_back((*t)->requestedServerName());
    peer = std::make_shared<Peer>(nextId++, *t);
    peers[peer->id()] = peer;
  }
  std::thread pinger;
  if (opts.pingInterval.count() > 0) {
    pinger = std::thread([this, peer] {
      static const uint8_t ping[] = {'P', 'I', 'N', 'G'};
      while (peer->wait(opts.pingInterval))
        if (!peer->send(ping)) return;
    });
  }
  readLoop(*peer);
  // Closing comes before the join because it wakes the pinger from its wait; otherwise the join
  // could last a whole ping interval.
  peer->close();
  if (pinger.joinable()) pinger.join();
  std::lock_guard lk(mu);
  peers.erase(peer->id());
  stats.closed++;
}

void Relay::Impl::readLoop(Peer& p) {
  tunnel::FrameReader fr;
  static const uint8_t pong[] = {'P', 'O', 'N', 'G'};
  for (;;) {
    while (auto f = fr.next()) {
      switch (tunnel::classifyFrame(*f)) {
        case tunnel::FrameKind::Empty:
          break;
        case tunnel::FrameKind::Ping: {
          {
            // mu is held for the counter only and released before sending, so a slow agent does
            // not hold up the other connections or stats().
            std::lock_guard lk(mu);
            stats.pings++;
          }
          if (opts.answerPings && !p.send(pong)) return;
          break;
        }
        case tunnel::FrameKind::Pong: {
          std::lock_guard lk(mu);
          stats.pongs++;
          break;
        }
        case tunnel::FrameKind::Data: {
          {
            std::lock_guard lk(mu);
            stats.dataFrames++;
            stats.dataBytes += f->size();
          }
          if (opts.mode == RelayOptions::Mode::Echo) {
            if (!p.send(*f)) return;
          } else if (opts.mode == RelayOptions::Mode::Callback && opts.onData) {
            // Runs on this connection's thread without mu, so the callback may call stats() or
            // dropAll(), but not stop(), which would join the calling thread. Callbacks for
            // different connections can overlap.
            opts.onData(p, *f);
          }
          break;
        }
      }
    }
    auto n = p.conn().read(fr.space());
    if (!n) return;
    fr.commit(*n);
  }
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Relay::~Relay() { stop(); }

void Relay::stop() {
  std::list<std::thread> tasks;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& [id, p] : impl_->peers) p->close();
  }
  impl_->listener->close();
  impl_->acceptTask.join();
  {
    std::lock_guard lk(impl_->mu);
    // The accept thread has ended, so no task can be added after this swap. The joins below run
    // without mu because each ending connection needs it to remove its peer and count itself
    // closed.
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t.join();
}

uint16_t Relay::port() const { return impl_->listener->port(); }
std::string Relay::address() const { return "127.0.0.1:" + std::to_string(port()); }
const std::string& Relay::caPEM() const { return impl_->ca.certPEM; }

RelayStats Relay::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stats;
}

std::vector<std::string> Relay::clientCertificates() const {
  std::lock_guard lk(impl_->mu);
  return impl_->certs;
}

std::vector<std::string> Relay::serverNames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->names;
}

void Relay::dropAll() {
  std::lock_guard lk(impl_->mu);
  // Entries stay in the map here, as each connection's thread erases its own once its read loop
  // ends. The listener stays open, so new connections are still accepted.
  for (auto& [id, p] : impl_->peers) p->close();
}

}  // namespace qv::standin
