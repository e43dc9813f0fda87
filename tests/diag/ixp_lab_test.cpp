// The IXP jobs of the real lab program against the whole stand-in, inside a
// network namespace of this test's own: the agent sweeps the lab link's two
// /24 networks with the real mtr-packet and uploads what answered through
// its tunnel, serves the local relay on 127.0.0.1:9990 (the namespace's own
// loopback, so nothing else on the host meets it), and takes the IX peer
// list. The lab program runs with QUORVANE_LAB_IXP_SPEEDUP=100: the first
// sweep after 0.6 s and 200 probes a second instead of 2, so the 512
// probes take seconds instead of minutes.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "diag/ixp.hpp"
#include "net/http_client.hpp"
#include "standin/lab.hpp"
#include "support/lab_fixture.hpp"
#include "support/wait.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;

const char* kIdentity = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b:lab-token-1";

class IXPLab : public testsupport::LabFixture {
 protected:
  std::string err() const { return dir_.file("agent.err"); }
  bool errHas(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return readFile(err()).find(text) != std::string::npos; }, limit);
  }
  std::vector<standin::TunnelRecord> uploadsTo(const std::string& target) {
    std::vector<standin::TunnelRecord> out;
    for (auto& r : lab_->tunnel().ixpUploads())
      if (r.target == target) out.push_back(r);
    return out;
  }
};

TEST_F(IXPLab, MtrPacketSweepUploadRelayAndPeerList) {
  if (!testsupport::haveProgram("mtr-packet")) GTEST_SKIP() << "mtr-packet (mtr-tiny) is not installed";
  standin::LabOptions o;
  o.features = {{"IXPRelay", ""}, {"BGPRelay", ""}};
  startLab(o);
  startAgentWith({.args = {"-background", "-debug.fasterstart"},
                  .env = {std::string("QUORVANE_AUTH=") + kIdentity, "QUORVANE_LAB_IXP_SPEEDUP=100"},
                  .outFile = dir_.file("agent.out"),
                  .errFile = err()});
  ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 30s)) << readFile(err());

  // The IX peer list push (registered with the feature BGPRelay).
  auto push = lab_->tunnel().request("POST", "/update-ix-ip-list", R"({"fd00:213::2":true})");
  ASSERT_TRUE(push) << push.error().message();
  EXPECT_EQ(push->status, 200) << push->body;
  EXPECT_TRUE(errHas("Got IX Peer List! (1 entries)")) << readFile(err());

  // The sweep's upload.
  ASSERT_TRUE(eventually([&] { return !uploadsTo("/upload-ixp-data").empty(); }, 60s)) << readFile(err());
  auto up = uploadsTo("/upload-ixp-data").front();
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.headers.get("Content-Type"), "quorvane/ixpdata");
  ASSERT_FALSE(up.body.empty());
  EXPECT_EQ(up.body.back(), '\n');
  IXPResults results;
  ASSERT_FALSE(json::decode(up.body, results)) << up.body;
  // Both ends of the lab link are this namespace's own addresses: they
  // answer, without a neighbour entry (and so without a MAC).
  for (const char* addr : {standin::kLabRelayIPv4, standin::kLabPeerIPv4}) {
    SCOPED_TRACE(addr);
    auto it = results.find(addr);
    ASSERT_NE(it, results.end()) << up.body;
    EXPECT_EQ(it->second.IP, addr);
    EXPECT_GT(it->second.RTT, 0);
    EXPECT_EQ(it->second.MAC, "");
  }
  for (const char* line : {"Settings up IXPJobs", "Starting loopback HTTP listen", "Waiting to run a IXP sweep",
                           "Running IXP Ping/MAC Sweep"})
    EXPECT_NE(readFile(err()).find(line), std::string::npos) << line;

  // The local relay: a report the service answers 400, then 200.
  net::HTTPClientOptions co;
  co.timeout = 30s;
  net::HTTPClient local(std::make_shared<net::HTTPTransport>(), co);
  struct Case {
    int serviceStatus, status;
    std::string body;
  } cases[] = {{400, 400, "ACK\n"}, {200, 200, ""}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serviceStatus);
    lab_->tunnel().setIXPPacketsStatus(c.serviceStatus);
    const std::string report = "unknown packet report " + std::to_string(n);
    auto r = local.post(std::string("http://") + kIXPRelayListen + "/ixp-unknown-packets", "application/x-report",
                        report);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto seen = uploadsTo("/ixp-unknown-packets");
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().body, report);
    EXPECT_EQ(seen.back().headers.get("Content-Type"), "application/x-report");
  }
  EXPECT_FALSE(agent_->wait(0ms).has_value()) << readFile(err());
}

}  // namespace
}  // namespace qv::diag
