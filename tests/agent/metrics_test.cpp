// The operator's health view on its own: which listen addresses it takes,
// what its two renderings show, and the relay workers' counters pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "agent/metrics.hpp"
#include "bgp/relay_env.hpp"
#include "bgp/relay_stats.hpp"
#include "bgp/worker.hpp"

namespace qv::metrics {
namespace {

TEST(MetricsListen, LoopbackAndUnixSocketsOnly) {
  struct Case {
    std::string text;
    bool ok;
    bool unix;
    std::string where;  // hostport or path
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, false, "127.0.0.1:9464"},
      {"127.3.2.1:1", true, false, "127.3.2.1:1"},
      {"localhost:9464", true, false, "127.0.0.1:9464"},
      {"[::1]:9464", true, false, "[::1]:9464"},
      {"unix:/run/quorvane/metrics.sock", true, true, "/run/quorvane/metrics.sock"},
      {"/run/quorvane/metrics.sock", true, true, "/run/quorvane/metrics.sock"},
      {"0.0.0.0:9464", false, false, ""},
      {":9464", false, false, ""},
      {"[::]:9464", false, false, ""},
      {"10.0.0.1:9464", false, false, ""},
      {"192.0.2.1:9464", false, false, ""},
      {"[2001:db8::1]:9464", false, false, ""},
      {"[::ffff:10.0.0.1]:9464", false, false, ""},
      {"metrics.example.net:9464", false, false, ""},
      {"127.0.0.1", false, false, ""},
      {"unix:relative.sock", false, false, ""},
      {"unix:", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = parseListen(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // A refused row ends here, since the checks below read the parsed value, which a failed result
    // does not hold.
    if (!a) {
      EXPECT_TRUE(a.error().is(errMetricsNotLocal)) << c.text << ": " << a.error().message();
      continue;
    }
    EXPECT_EQ(a->unix, c.unix) << c.text;
    EXPECT_EQ(c.unix ? a->path : a->hostport, c.where) << c.text;
  }
}

TEST(MetricsListen, EndpointRefusesNonLoopbackBeforeListening) {
  // Port 0 on the wildcard address could normally be bound, so the error has to come from the
  // address check and not from a failed bind.
  auto ep = Endpoint::start("0.0.0.0:0", [] { return HealthSnapshot{}; });
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().is(errMetricsNotLocal));
  EXPECT_EQ(ep.error().message(),
            "the health endpoint listens only on loopback or a Unix socket: 0.0.0.0:0 is not a loopback address");
}

// One fixed snapshot feeds both renderers and the endpoint test. It reads no clock, so two calls
// render to identical text, which the endpoint test needs when it compares fetched bodies with a
// fresh rendering. Times are set against nowUnix: the process started 100 seconds before it
// (1m40s) and the tunnel came up 90 seconds before it (1m30s).
HealthSnapshot sample() {
  HealthSnapshot s;
  s.nowUnix = 1'700'000'100;
  s.processStartUnix = 1'700'000'000;
  s.version = "0123abcd";
  s.buildTime = "2026-06-10-1546 UTC";
  s.configured = true;
  tunnel::TunnelHealth t;
  t.up = true;
  t.upSinceUnix = 1'700'000'010;
  tunnel::TunnelHealth::Backend b1{"tcp", "10.0.0.2", "192.0.2.10:443", {}};
  // The values are positional and must follow the struct's field order. The first becomes the
  // dialer label, the second says whether the connection is up, 3 and 1 are the connections and
  // failed dials, and the last is the time printed as "up since": 1'700'000'050 is 22:14:10 UTC.
  b1.info = {0, true, "L:10.0.0.2:40000 R:192.0.2.10:443", 1'700'000'090, 0, 3, 1, 1'700'000'050};
  // The quote inside the relay address is there for the label escaping: the Prometheus text must
  // show it with a backslash, the readable text as it stands.
  tunnel::TunnelHealth::Backend b2{"websocket", "10.0.0.2", "wss://relay.example/a\"b", {}};
  // The zero in the last field has no date to print, so the readable view says "down since never".
  b2.info = {1, false, "", 0, 0, 0, 7, 0};
  t.backends = {b1, b2};
  // Held in milliseconds: the readable view prints 12.5 ms, while the Prometheus sample is
  // converted to seconds, 0.0125.
  t.sctp.srttMs = 12.5;
  t.sctp.cwnd = 4380;
  t.sctp.receiveWindow = 1'000'000;
  t.sctp.peerReceiveWindow = 900'000;
  // The two kinds of retransmission stay apart in Prometheus under a label; the readable line also
  // adds them, 2 + 5 = 7.
  t.sctp.t3Timeouts = 2;
  t.sctp.fastRetransmissions = 5;
  t.sctp.packetsSent = 100;
  t.sctp.packetsReceived = 90;
  t.muxStreams = 4;
  s.tunnel = t;
  // The active flag is not set here, and both views are expected to call this worker passive.
  bgp::RelayView r;
  r.pid = 4242;
  r.counted = true;
  r.state = bgp::RelayState::Relaying;
  r.local = "10.0.0.2:179";
  r.router = "10.0.0.9:50000";
  r.fromRouter = 120;
  r.toRouter = 340;
  r.startedUnix = r.relayingSinceUnix = 1'700'000'080;
  s.relays = {r};
  // In order: started, of those active, ended, bytes from routers and bytes to routers. The
  // passive count is derived, 3 - 1 = 2, and 3 started less 2 ended agrees with the one live relay
  // above.
  s.relayTotals = {3, 1, 2, 1000, 2000};
  // 12 << 20 is 12582912 bytes, shown as 12.0 MiB in the readable view.
  s.residentBytes = 12 << 20;
  s.threads = 17;
  return s;
}

TEST(MetricsRender, PrometheusTextCarriesEveryFigure) {
  const std::string text = renderPrometheus(sample());
  // Each entry ends in a newline, so a value with extra digits does not match. Entries are looked
  // up separately, which leaves the order of the families unchecked.
  const char* lines[] = {
      "# TYPE quorvane_tunnel_up gauge\nquorvane_tunnel_up 1\n",
      "quorvane_tunnel_up_since_seconds 1700000010\n",
      "quorvane_tunnel_backends_up 1\n",
      "quorvane_tunnel_backend_up{transport=\"tcp\",local=\"10.0.0.2\",relay=\"192.0.2.10:443\",dialer=\"0\"} 1\n",
      // Label values are escaped.
      "quorvane_tunnel_backend_up{transport=\"websocket\",local=\"10.0.0.2\",relay=\"wss://relay.example/a\\\"b\","
      "dialer=\"1\"} 0\n",
      "quorvane_tunnel_backend_connects_total{transport=\"tcp\",local=\"10.0.0.2\",relay=\"192.0.2.10:443\","
      "dialer=\"0\"} 3\n",
      "quorvane_tunnel_backend_dial_failures_total{transport=\"websocket\",local=\"10.0.0.2\","
      "relay=\"wss://relay.example/a\\\"b\",dialer=\"1\"} 7\n",
      "quorvane_sctp_srtt_seconds 0.0125\n",
      "quorvane_sctp_cwnd_bytes 4380\n",
      "quorvane_sctp_receive_window_bytes 1000000\n",
      "quorvane_sctp_peer_receive_window_bytes 900000\n",
      "quorvane_sctp_retransmissions_total{kind=\"t3_timeout\"} 2\n",
      "quorvane_sctp_retransmissions_total{kind=\"fast\"} 5\n",
      "quorvane_sctp_packets_total{direction=\"sent\"} 100\n",
      "quorvane_mux_streams_open 4\n",
      "quorvane_bgp_relay_workers 1\n",
      "quorvane_bgp_relay_workers_started_total{kind=\"passive\"} 2\n",
      "quorvane_bgp_relay_workers_started_total{kind=\"active\"} 1\n",
      "quorvane_bgp_relay_workers_ended_total 2\n",
      "quorvane_bgp_relay_bytes_total{direction=\"from_router\"} 1000\n",
      "quorvane_bgp_relay_session_bytes_total{pid=\"4242\",kind=\"passive\",state=\"relaying\",local=\"10.0.0.2:179\","
      "router=\"10.0.0.9:50000\",direction=\"to_router\"} 340\n",
      "quorvane_process_resident_memory_bytes 12582912\n",
      "quorvane_process_threads 17\n",
      "quorvane_agent_configured 1\n",
      "quorvane_build_info{version=\"0123abcd\",built=\"2026-06-10-1546 UTC\"} 1\n",
  };
  for (const char* l : lines) EXPECT_NE(text.find(l), std::string::npos) << l << "\n---\n" << text;
  // Every sample's family is announced once, before it.
  EXPECT_EQ(text.find("# TYPE quorvane_tunnel_up gauge"), text.rfind("# TYPE quorvane_tunnel_up gauge"));
  // The Prometheus text format requires a line feed after the last line too.
  EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsRender, ReadableLinesForTheOperator) {
  const std::string text = renderReadable(sample());
  const char* parts[] = {
      "agent: version 0123abcd, up 1m40s, resident memory 12.0 MiB, 17 threads\n",
      "tunnel: up since 2023-11-14 22:13:30 UTC (1m30s), 1 of 2 backend connections up\n",
      "  tcp 10.0.0.2 -> 192.0.2.10:443: up since 2023-11-14 22:14:10 UTC, 3 connections, 1 failed dials\n",
      "  websocket 10.0.0.2 -> wss://relay.example/a\"b: down since never, 0 connections, 7 failed dials\n",
      "sctp: srtt 12.5 ms, cwnd 4380 B, receive window 976.6 KiB (service's 878.9 KiB), 7 retransmissions "
      "(2 timeouts, 5 fast), 100 packets out, 90 in\n",
      "multiplexer: 4 streams open\n",
      "bgp relay: 1 workers (3 started, 2 ended), 1000 B from routers, 2000 B to routers\n",
      "  passive 10.0.0.9:50000 -> 10.0.0.2:179: relaying since 2023-11-14 22:14:40 UTC, 120 B from router, "
      "340 B to router (worker 4242)\n",
  };
  for (const char* p : parts) EXPECT_NE(text.find(p), std::string::npos) << p << "\n---\n" << text;

  // Before provisioning the snapshot holds little more than a version. The Prometheus view must
  // still give explicit zeros for the configured and tunnel gauges, so a scrape can tell "down"
  // from "not reported".
  HealthSnapshot waiting;
  waiting.version = "0123abcd";
  EXPECT_NE(renderReadable(waiting).find("identity: none yet, waiting for provisioning"), std::string::npos);
  EXPECT_NE(renderPrometheus(waiting).find("quorvane_agent_configured 0\n"), std::string::npos);
  EXPECT_NE(renderPrometheus(waiting).find("quorvane_tunnel_up 0\n"), std::string::npos);
}

TEST(MetricsEndpoint, ServesBothViewsOnAUnixSocketAndRefusesOtherMethods) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qv-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/m.sock";
  {
    auto ep = Endpoint::start("unix:" + sock, [] { return sample(); });
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ((*ep)->where(), sock);
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // The mask drops the file type bits. Mode 0660 lets the owner and the group connect; on Linux
    // connecting to a socket file needs write permission.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    auto m = fetch("unix:" + sock, "/metrics", std::chrono::seconds(5));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, renderPrometheus(sample()));
    // The bare path is used here and the "unix:" form above, so fetch is shown to take both
    // spellings.
    auto h = fetch(sock, "/health", std::chrono::seconds(5));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, renderReadable(sample()));
    // An unknown path must come back as an error, not as a successful fetch with an odd body.
    auto missing = fetch(sock, "/nothing", std::chrono::seconds(5));
    EXPECT_FALSE(missing);
  }
  // The socket goes with the endpoint.
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  ::rmdir(tmpl);
}

TEST(MetricsEndpoint, StatusSaysWhereItLookedWhenNothingAnswers) {
  char tmpl[] = "/tmp/qv-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/none.sock";
  char* buf = nullptr;
  size_t len = 0;
  // The stream sets buf and len when it is flushed or closed, so it is closed before the text is
  // copied out; the buffer then belongs to the caller and is freed.
  FILE* err = open_memstream(&buf, &len);
  EXPECT_EQ(printStatus("unix:" + sock, stdout, err), 1);
  std::fclose(err);
  std::string text(buf, len);
  std::free(buf);
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the
  // system's reason after the last colon is left open.
  EXPECT_EQ(text.rfind("cannot reach the agent's health endpoint at unix:" + sock + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("-metrics.listen"), std::string::npos) << text;
  ::rmdir(tmpl);
}

// The worker registry and its totals are shared by the whole process. The counts of exactly 1 in
// the first half therefore need a process in which no earlier test has started a worker.
TEST(MetricsRelayPage, WorkerGetsItsPageAndTheAgentReadsIt) {
  // A started worker finds the page as the descriptor the variable names.
  bgp::RelayEnv env;
  auto w = bgp::startWorker(env, {"/bin/sh", "-c", "test \"$QUORVANE_RELAY_COUNTERS_FD\" = 3 && test -e /proc/self/fd/3"},
                            {});
  ASSERT_TRUE(w) << w.error().message();
  int status = -1;
  ASSERT_EQ(::waitpid(w->pid, &status, 0), w->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child has already exited and been reaped, yet it is still listed: a worker leaves the list
  // through unregisterWorker, not by dying. The shell wrote nothing into its page, so the state is
  // still Starting.
  auto live = bgp::liveRelays();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].pid, w->pid);
  EXPECT_TRUE(live[0].counted);
  EXPECT_FALSE(live[0].active);
  EXPECT_EQ(live[0].state, bgp::RelayState::Starting);
  bgp::unregisterWorker(w->pid);
  // These totals are the baseline for the second half, which checks differences from them.
  bgp::RelayTotals before;
  EXPECT_TRUE(bgp::liveRelays(&before).empty());
  EXPECT_EQ(before.workersStarted, 1u);
  EXPECT_EQ(before.workersEnded, 1u);

  // What a worker writes into its page, the agent sees, and keeps in the
  // totals once the worker is gone.
  bgp::WorkerPage page = bgp::makeWorkerPage();
  ASSERT_TRUE(page);
  // The test plays the worker: it keeps writing through this pointer after the page has been
  // registered.
  bgp::RelayCounters* c = page.counters;
  // The pid is made up, since registering needs no running process. The second argument marks the
  // worker as active.
  bgp::registerWorker(777777, true, page);
  std::strcpy(c->local, "10.0.0.2:40000");
  std::strcpy(c->router, "10.0.0.9:179");
  c->fromRouter = 10;
  c->toRouter = 20;
  // The state is stored last and with release order, so a reader that loads it with acquire also
  // sees the addresses and counts written before it.
  c->state.store(static_cast<uint32_t>(bgp::RelayState::Relaying), std::memory_order_release);
  bgp::RelayTotals t;
  live = bgp::liveRelays(&t);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].active);
  EXPECT_EQ(live[0].state, bgp::RelayState::Relaying);
  EXPECT_EQ(live[0].router, "10.0.0.9:179");
  // A live worker's bytes already count in the totals, here 10 and 20 above the baseline.
  EXPECT_EQ(t.fromRouter, before.fromRouter + 10);
  EXPECT_EQ(t.toRouter, before.toRouter + 20);
  EXPECT_EQ(t.workersStarted, before.workersStarted + 1);
  EXPECT_EQ(t.activeStarted, before.activeStarted + 1);
  bgp::unregisterWorker(777777);
  live = bgp::liveRelays(&t);
  EXPECT_TRUE(live.empty());
  // Ending the worker must leave the sums unchanged: its bytes are neither lost with the page nor
  // added a second time.
  EXPECT_EQ(t.fromRouter, before.fromRouter + 10);
  EXPECT_EQ(t.toRouter, before.toRouter + 20);
  EXPECT_EQ(t.workersEnded, before.workersEnded + 1);
}

}  // namespace
}  // namespace qv::metrics
