/*
 * Keeps one process-wide record of the last assembled tunnel and builds a health snapshot from it
 * on request. noteAssembledTunnel() replaces the record, and observeTunnel() copies it under
 * notedMu, then reads whichever layers still exist. Figures of a layer that is gone keep their
 * defaults.
 */
#include "tunnel/health.hpp"

#include <chrono>
#include <mutex>

#include "mux/session.hpp"
#include "sctp/socket/association.hpp"

namespace qv::tunnel {

namespace {

struct Noted {
  std::vector<DialerSpec> plan;
  std::weak_ptr<FCConn> fcc;
  std::weak_ptr<sctp::Association> assoc;
  std::weak_ptr<mux::Session> session;
  int64_t upSinceUnix = 0;
};

std::mutex notedMu;
std::optional<Noted> noted;

}  // namespace

const char* transportName(DialerSpec::Kind k) {
  switch (k) {
    case DialerSpec::Kind::TCP:
      return "tcp";
    case DialerSpec::Kind::SCTP:
      return "sctp";
    case DialerSpec::Kind::Websocket:
      return "websocket";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is left out.
  return "unknown";
}

void noteAssembledTunnel(const std::vector<DialerSpec>& plan, const std::shared_ptr<FCConn>& fcc,
                         const std::shared_ptr<sctp::Association>& assoc, const TunnelSession& session) {
  // Built before locking, so the plan is copied without holding notedMu.
  Noted n{plan, fcc, assoc, session,
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()};
  std::lock_guard lk(notedMu);
  noted = std::move(n);
}

std::optional<TunnelHealth> observeTunnel() {
  Noted n;
  {
    std::lock_guard lk(notedMu);
    if (!noted) return std::nullopt;
    // Working on a copy lets the layers be queried with notedMu released, and a tunnel noted
    // meanwhile cannot mix into this snapshot.
    n = *noted;
  }
  TunnelHealth h;
  h.upSinceUnix = n.upSinceUnix;
  // Each successful lock() keeps its layer alive until this function returns, even if the other
  // owners let go.
  auto fcc = n.fcc.lock();
  auto assoc = n.assoc.lock();
  auto session = n.session.lock();
  if (fcc) {
    for (auto& info : fcc->backends()) {
      TunnelHealth::Backend b;
      // Tests may give the assembly dialers of their own; then only the
      // index names the backend.
      if (info.dialer < n.plan.size()) {
        const DialerSpec& d = n.plan[info.dialer];
        b.transport = transportName(d.kind);
        b.localIP = d.localIP;
        b.relay = d.target;
      }
      b.info = std::move(info);
      h.backends.push_back(std::move(b));
    }
  }
  if (assoc) {
    h.sctp.srttMs = assoc->SRTT();
    h.sctp.cwnd = assoc->CWND();
    h.sctp.peerReceiveWindow = assoc->RWND();
    h.sctp.receiveWindow = assoc->receiveWindow();
    h.sctp.mtu = assoc->MTU();
    // Relaxed loads give each counter on its own, with no common instant across them.
    const auto& st = assoc->stats();
    h.sctp.t3Timeouts = st.nT3Timeouts.load(std::memory_order_relaxed);
    h.sctp.fastRetransmissions = st.nFastRetrans.load(std::memory_order_relaxed);
    h.sctp.packetsSent = st.nPacketsSent.load(std::memory_order_relaxed);
    h.sctp.packetsReceived = st.nPacketsReceived.load(std::memory_order_relaxed);
    h.sctp.dataChunksReceived = st.nDATAs.load(std::memory_order_relaxed);
    h.sctp.bufferedBytes = assoc->bufferedAmount();
  }
  if (session) h.muxStreams = session->numStreams();
  // All three layers must still exist and be open; the pointer tests come first, so an expired one
  // yields false without being dereferenced.
  h.up = assoc && assoc->state() == sctp::established && session && !session->isClosed() && fcc && !fcc->isClosed();
  return h;
}

}  // namespace qv::tunnel
