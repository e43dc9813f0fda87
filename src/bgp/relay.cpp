#include "bgp/relay.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "bgp/proxy_line.hpp"
#include "bgp/relay_stats.hpp"
#include "bgp/session_table.hpp"
#include "control/globals.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/on_exit.hpp"
#include "mux/session.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace qv::bgp {

namespace {

// Tasks that wrote to the websocket (whose frame masks come from the
// crypto library's per-thread random source) hand that state back
// themselves as they end, instead of leaving it to thread-exit hooks.
struct CryptoThreadState {
  ~CryptoThreadState() { OPENSSL_thread_stop(); }
};

// A worker's relay shows its addresses and state in its counters page.
void noteRelayState(RelayCounters* page, RelayState st, const ConnPtr& router) {
  if (!page) return;
  if (st == RelayState::Relaying) {
    auto put = [](char (&to)[64], const std::string& text) {
      size_t n = std::min(text.size(), sizeof to - 1);
      std::memcpy(to, text.data(), n);
      to[n] = '\0';
    };
    put(page->local, router->localAddr().str());
    put(page->router, router->remoteAddr().str());
    page->relayingSinceUnix.store(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  page->state.store(static_cast<uint32_t>(st), std::memory_order_release);
}

void writeMessage(Conn& ws, std::span<const uint8_t> msg) {
  // A failed write shows up again in the copy tasks, which end the relay.
  (void)ws.write(msg);
}

}  // namespace

void relayCopyBothWays(const ConnPtr& router, const ConnPtr& ws, const char* name,
                       const std::shared_ptr<Clock>& wsClock) {
  // Room for one report: the task that fails second, after the caller has
  // closed both ends, must not block on it.
  auto die = std::make_shared<Channel<bool>>(1);
  // The router is a socket, whose deadlines run on the real clock; the
  // websocket's run on its stream's clock.
  const std::shared_ptr<Clock> routerClock = realClock();
  std::string who(name);

  // One task per direction, the first to fail reports: two tasks per relayed
  // connection, and a worker process relays exactly one.
  RelayCounters* page = workerRelayCounters();
  noteRelayState(page, RelayState::Relaying, router);
  auto copy = [die, who](ConnPtr from, std::shared_ptr<Clock> fromClock, const char* fromName, ConnPtr to,
                         std::shared_ptr<Clock> toClock, const char* toName, std::atomic<uint64_t>* counted) {
    std::thread([=] {
      CryptoThreadState cleanup;
      std::vector<uint8_t> buf(kRelayCopyBuffer);
      for (;;) {
        from->setReadDeadline(fromClock->now() + kRelayReadTimeout);
        auto n = from->read(buf);
        if (!n) {
          logf("%s: %s(read)->%s failed: %s (%d bytes in)", who.c_str(), fromName, toName,
               n.error().message().c_str(), 0);
          die->trySend(true);
          return;
        }
        to->setWriteDeadline(toClock->now() + kRelayWriteTimeout);
        if (auto w = to->write(std::span<const uint8_t>(buf.data(), *n)); !w) {
          logf("%s: %s->%s(write) failed: %s (%d bytes in)", who.c_str(), fromName, toName,
               w.error().message().c_str(), static_cast<int>(*n));
          die->trySend(true);
          return;
        }
        if (counted) counted->fetch_add(*n, std::memory_order_relaxed);
      }
    }).detach();
  };
  copy(router, routerClock, "remote", ws, wsClock, "infra", page ? &page->fromRouter : nullptr);
  copy(ws, wsClock, "infra", router, routerClock, "remote", page ? &page->toRouter : nullptr);

  die->recv();
  noteRelayState(page, RelayState::Ended, router);
}

void handleBGPConnection(ConnPtr router, const TunnelSession& tunnel, const Bytes& handedOver,
                         std::shared_ptr<Event> wsClosed) {
  // Last of every exit: the router's connection goes, and whoever waits for
  // the websocket's close learns that there was none to wait for.
  bool closeStarted = false;
  OnExit closeRouter([&] {
    router->close();
    if (wsClosed && !closeStarted) wsClosed->fire();
  });

  const std::string host = peerHostText(router->remoteAddr());
  auto table = knownRelaySessions.load();
  // A worker has no table of its own: the bytes its parent handed over are
  // what vouch for the session there.
  if (!sessionMatches(*table, host) && handedOver.empty()) {
    logf("Can't find a session for IP %s, rejected", host.c_str());
    return;
  }

  const std::string local = router->localAddr().str();
  const std::string remote = router->remoteAddr().str();
  logf("Starting BGP Relay for %s - %s", local.c_str(), remote.c_str());
  OnExit ending([&] { logf("Ending BGP Relay for %s - %s", local.c_str(), remote.c_str()); });

  auto stream = tunnel->openStream();
  if (!stream) {
    logf("Failed to open backend connection to relay bgp session: %s", stream.error().message().c_str());
    return;
  }
  ConnPtr st = *stream;
  const std::shared_ptr<Clock> clock = tunnel->clock();
  st->setDeadline(clock->now() + kRelayHandshakeTimeout);

  auto url = net::parseURL(kBGPRelayURL);
  if (!url) {
    st->close();
    logf("Failed to handshake connection to relay bgp session: %s", url.error().message().c_str());
    return;
  }
  auto handshake = net::WsConn::clientHandshake(st, *url, kBGPRelayURL, nullptr);
  if (!handshake) {
    logf("Failed to handshake connection to relay bgp session: %s", handshake.error().message().c_str());
    return;
  }
  ConnPtr ws = *handshake;
  // First exit step: the websocket closes on a task of its own, so that a
  // stuck stream cannot hold up the rest.
  OnExit closeWs([ws, wsClosed, &closeStarted] {
    closeStarted = true;
    std::thread([ws, wsClosed] {
      CryptoThreadState cleanup;
      ws->close();
      if (wsClosed) wsClosed->fire();
    }).detach();
  });

  const std::string proxy = proxyProtocolV1Line(router->remoteAddr(), router->localAddr());
  writeMessage(*ws, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(proxy.data()), proxy.size()));
  st->setDeadline(kNoDeadline);
  if (!handedOver.empty()) {
    writeMessage(*ws, handedOver);
    // The router's first bytes, read by the parent, count as the router's.
    if (RelayCounters* page = workerRelayCounters())
      page->fromRouter.fetch_add(handedOver.size(), std::memory_order_relaxed);
  }

  relayCopyBothWays(router, ws, "handleBGPConnection", clock);
}

}  // namespace qv::bgp
