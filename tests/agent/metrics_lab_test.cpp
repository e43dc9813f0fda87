// The health view of the real lab program against the whole stand-in, in a
// network namespace of the test's own (so the endpoint's loopback and port
// 179 are the namespace's): its figures move when the tunnel carries data,
// when a backend connection is cut and when a BGP session is relayed; it
// shows no secret; -status reads it; a non-loopback address is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <thread>

#include "agent/metrics.hpp"
#include "bgp/bgp_open.hpp"
#include "core/tcp.hpp"
#include "standin/lab.hpp"
#include "standin/session_push.hpp"
#include "support/lab_fixture.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;

const char* kUUID = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b";
const char* kToken = "lab-token-1";
const char* kListen = "127.0.0.1:19464";

// The samples of one scrape: "name{labels}" -> value.
std::map<std::string, double> parseSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The sum over every sample whose key starts with `prefix` (a family with
// any labels).
double sumOf(const std::map<std::string, double>& m, const std::string& prefix) {
  double s = 0;
  for (const auto& [k, v] : m)
    if (k.rfind(prefix, 0) == 0) s += v;
  return s;
}

class MetricsAgainstStandin : public testsupport::LabFixture {
 protected:
  void startAgent(std::vector<std::string> args) {
    startAgentWith({.identity = std::string(kUUID) + ":" + kToken,
                    .args = args,
                    .env = {"QUORVANE_LAB_CPUS=64"},
                    .outFile = out(),
                    .errFile = err()});
  }
  std::string out() const { return dir_.file("agent.out"); }
  std::string err() const { return dir_.file("agent.err"); }
  std::map<std::string, double> scrape() {
    auto m = metrics::fetch(kListen, "/metrics", 5s);
    EXPECT_TRUE(m) << m.error().message();
    last_ = m ? *m : "";
    return parseSamples(last_);
  }
  std::string last_;
};

TEST_F(MetricsAgainstStandin, FiguresMoveWithTrafficCutsAndARelayedSession) {
  standin::LabOptions o;
  o.features = {{"BGPRelay", ""}};
  startLab(o);
  // The relay's socket folder (below the lab path root).
  ASSERT_EQ(::mkdir(dir_.file("tmp").c_str(), 01777), 0);
  startAgent({"-background", "-debug.fasterstart", "-metrics.listen", kListen});
  ASSERT_TRUE(eventually([&] { return readFile(out()).find("[DONE]") != std::string::npos; }, 30s))
      << readFile(out()) << readFile(err());
  EXPECT_NE(readFile(err()).find("Serving the health view on 127.0.0.1:19464 (/metrics, /health)"), std::string::npos);

  auto m = scrape();
  EXPECT_EQ(m["quorvane_tunnel_up"], 1) << last_;
  EXPECT_EQ(m["quorvane_agent_configured"], 1);
  EXPECT_GT(m["quorvane_tunnel_up_since_seconds"], 0);
  EXPECT_GE(m["quorvane_tunnel_backends_up"], 1);
  EXPECT_GT(m["quorvane_process_resident_memory_bytes"], 0);
  EXPECT_GT(m["quorvane_sctp_cwnd_bytes"], 0);
  EXPECT_EQ(m["quorvane_bgp_relay_workers"], 0);
  // Two local addresses to a TCP and a websocket relay: four dialers, each
  // named by transport, local address and relay.
  EXPECT_NE(last_.find("quorvane_tunnel_backend_up{transport=\"tcp\",local=\"10.213.0.2\",relay=\"10.213.0.1:"),
            std::string::npos)
      << last_;
  EXPECT_NE(last_.find("quorvane_tunnel_backend_up{transport=\"websocket\",local=\"10.213.0.1\",relay=\"wss://"),
            std::string::npos)
      << last_;
  // Nothing secret.
  EXPECT_EQ(last_.find(kToken), std::string::npos);
  EXPECT_EQ(last_.find(kUUID), std::string::npos);

  // Data through the tunnel: more packets each way, the association measured
  // a round trip.
  const double sentBefore = m["quorvane_sctp_packets_total{direction=\"sent\"}"];
  const double recvBefore = m["quorvane_sctp_packets_total{direction=\"received\"}"];
  auto r = lab_->tunnel().request("POST", "/", std::string(1 << 20, 'x'), 60s);
  ASSERT_TRUE(r) << r.error().message();
  m = scrape();
  EXPECT_GT(m["quorvane_sctp_packets_total{direction=\"sent\"}"], sentBefore);
  EXPECT_GT(m["quorvane_sctp_packets_total{direction=\"received\"}"], recvBefore + 100) << last_;
  EXPECT_GT(m["quorvane_sctp_srtt_seconds"], 0);
  EXPECT_GT(m["quorvane_sctp_receive_window_bytes"], 0);

  // A backend connection cut by the relay: the agent sees it go and dials
  // it again.
  const double connectsBefore = sumOf(m, "quorvane_tunnel_backend_connects_total{");
  EXPECT_GE(connectsBefore, m["quorvane_tunnel_backends_up"]);
  ASSERT_TRUE(lab_->tunnel().killOneBackend());
  EXPECT_TRUE(eventually([&] { return sumOf(scrape(), "quorvane_tunnel_backend_connects_total{") > connectsBefore; },
                         30s))
      << last_;
  EXPECT_EQ(scrape()["quorvane_tunnel_up"], 1);

  // A relayed BGP session: the router (this test, from the veth's other
  // end) connects to port 179; its worker's bytes show up each way.
  BgpSessionConfig s;
  s.UUID = "relay-1";
  s.TheirIP = standin::kLabPeerIPv4;
  s.OurIP = standin::kLabRelayIPv4;
  auto pushed = standin::pushBGPSessions(lab_->tunnel(), {s});
  ASSERT_TRUE(pushed && pushed->status == 200);
  // The listener opens again with the new table.
  auto listening = [&] {
    std::string e = readFile(err());
    size_t n = 0;
    for (size_t at = e.find("Listening for bgp sessions to relay..."); at != std::string::npos;
         at = e.find("Listening for bgp sessions to relay...", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return listening() >= 2; }, 30s)) << readFile(err());
  std::shared_ptr<SocketConn> router;
  ASSERT_TRUE(eventually(
      [&] {
        auto c = dialTCP(joinHostPort(standin::kLabRelayIPv4, 179), Context::withTimeout(Context::background(), 2s),
                         standin::kLabPeerIPv4);
        if (c) router = *c;
        return static_cast<bool>(c);
      },
      20s, 200ms));
  auto open = bgp::CraftOpenMessage(65001, 90, {10, 213, 0, 2}, {{1, 1}}, false, {});
  ASSERT_TRUE(open);
  auto openBytes = bgp::serialize(*open);
  ASSERT_TRUE(openBytes);
  ASSERT_TRUE(router->write(*openBytes));
  // The service's speaker answers with its OPEN and a KEEPALIVE.
  router->setReadDeadline(realClock()->now() + 40s);
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (got < 19) {
    auto n = router->read(buf);
    ASSERT_TRUE(n) << n.error().message() << "\n" << readFile(err());
    got += *n;
  }
  EXPECT_TRUE(eventually(
      [&] {
        auto mm = scrape();
        return mm["quorvane_bgp_relay_workers"] == 1 &&
               sumOf(mm, "quorvane_bgp_relay_session_bytes_total{") >= static_cast<double>(openBytes->size() + got);
      },
      10s))
      << last_;
  EXPECT_NE(last_.find("kind=\"passive\",state=\"relaying\",local=\"10.213.0.1:179\",router=\"10.213.0.2:"),
            std::string::npos)
      << last_;

  // -status shows the same as a few lines.
  auto st = testsupport::runCommand({testsupport::kLabAgentProgram, "-status", "-metrics.listen", kListen});
  EXPECT_EQ(st.status, 0) << st.output;
  for (const char* part : {"agent: version ", "\ntunnel: up since ", "\nsctp: srtt ", "\nmultiplexer: ",
                           "\nbgp relay: 1 workers (1 started, 0 ended)", "\n  passive 10.213.0.2:"})
    EXPECT_NE(st.output.find(part), std::string::npos) << part << "\n" << st.output;

  // The router leaves: its worker ends, the bytes stay in the totals.
  router->close();
  EXPECT_TRUE(eventually(
      [&] {
        auto mm = scrape();
        return mm["quorvane_bgp_relay_workers"] == 0 && mm["quorvane_bgp_relay_workers_ended_total"] == 1 &&
               mm["quorvane_bgp_relay_bytes_total{direction=\"from_router\"}"] >= openBytes->size() &&
               mm["quorvane_bgp_relay_bytes_total{direction=\"to_router\"}"] >= got;
      },
      30s))
      << last_ << readFile(err());
}

TEST_F(MetricsAgainstStandin, NonLoopbackAddressIsRefusedAtStart) {
  startLab();
  const std::string addr = std::string(standin::kLabPeerIPv4) + ":9464";
  startAgent({"-background", "-metrics.listen", addr});
  auto status = agent_->wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(readFile(err()).find("Cannot serve the health view on " + addr +
                                 ": the health endpoint listens only on loopback or a Unix socket: " + addr +
                                 " is not a loopback address"),
            std::string::npos)
      << readFile(err());
  // Refused before the agent started a session or built a tunnel.
  EXPECT_EQ(readFile(out()).find("Connecting to infra"), std::string::npos) << readFile(out());
}

}  // namespace
}  // namespace qv
