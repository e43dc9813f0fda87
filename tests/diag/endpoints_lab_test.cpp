// "/mtr" and "/dns" of the real lab agent program, asked by the stand-in of
// the service through the tunnel, both inside a network namespace of the
// test's own: the agent's mtr-packet probes the lab link's addresses.
#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "standin/lab.hpp"
#include "support/lab_fixture.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;

class DiagEndpointsLab : public testsupport::LabFixture {
 protected:
  void SetUp() override {
    LabFixture::SetUp();
    if (IsSkipped()) return;
    startLab();
    startAgentWith({.identity = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b:lab-token-1",
                    .args = {"-background", "-debug.fasterstart"},
                    .outFile = dir_.file("agent.out"),
                    .errFile = dir_.file("agent.err")});
    ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 30s))
        << readFile(dir_.file("agent.out")) << readFile(dir_.file("agent.err"));
  }

  Result<net::Response> get(const std::string& path, const net::Headers& headers) {
    return lab_->tunnel().request("GET", path, "", 30s, headers);
  }

  // A streamed GET as the service reads it: the body's pieces as they come.
  Result<net::Response> getStreamed(const std::string& path, const net::Headers& headers,
                                    std::vector<std::string>& pieces) {
    net::HTTPTransportOptions to;
    to.maxIdleConnsPerHost = 0;
    to.dial = [this](const net::DialTarget&, const ContextPtr&) { return lab_->tunnel().openStream(); };
    net::HTTPClientOptions co;
    co.timeout = 30s;
    net::HTTPClient client(std::make_shared<net::HTTPTransport>(to), co);
    net::Request req;
    req.url = "http://blah" + path;
    req.headers = headers;
    req.onBody = [&pieces](std::string_view s) { pieces.emplace_back(s); };
    return client.do_(req);
  }

  static net::Headers headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
    net::Headers h;
    for (const auto& [k, v] : kv) h.set(k, v);
    return h;
  }
};

std::vector<std::string> linesOf(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  std::vector<std::string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size() - 1;
    out.push_back(all.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return out;
}

// Types of the filled slots of one line, "" for empty ones.
std::vector<std::string> typesOf(const std::string& line) {
  std::vector<std::string> out;
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  if (!v) return out;
  for (const auto& item : v->items) out.push_back(item.isNull() ? "" : item.find("Type")->text);
  return out;
}

TEST_F(DiagEndpointsLab, DnsThroughTheTunnel) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {standin::kLabPeerIPv6, 200, std::string("[\"") + standin::kLabPeerIPv6 + "\"]\n"},
      {standin::kLabRelayIPv4, 200, std::string("[\"") + standin::kLabRelayIPv4 + "\"]\n"},
      {"", 500, "Name or service not known\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/dns", headers({{"dns-hostname", c.name}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);

    // The same through the lab's command line side: the status line, then
    // the body as it comes.
    std::string out;
    ASSERT_FALSE(standin::sendLabCommandStreamed(dir_.file("lab"), "get /dns", "dns-hostname: " + c.name + "\n",
                                                 [&out](std::string_view s) { out.append(s); }));
    EXPECT_EQ(out, std::to_string(c.status) + "\n" + c.body);
  }
}

TEST_F(DiagEndpointsLab, MtrThroughTheTunnelWithMtrPacket) {
  if (!testsupport::haveProgram("mtr-packet")) GTEST_SKIP() << "mtr-packet (mtr-tiny) is not installed";

  // A ping of the other end of the lab link: four replies, line by line, then
  // the last line once more.
  std::vector<std::string> pieces;
  auto r = getStreamed("/mtr", headers({{"mtr-address", standin::kLabRelayIPv4}, {"justping", "yes"}}), pieces);
  ASSERT_TRUE(r) << r.error().message() << "\n" << readFile(dir_.file("agent.err"));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_EQ(r->headers.get("Transfer-Encoding"), "chunked");
  auto lines = linesOf(pieces);
  ASSERT_EQ(lines.size(), 5u) << r->body;
  for (size_t i = 0; i < 4; i++) {
    auto types = typesOf(lines[i]);
    ASSERT_EQ(types.size(), 33u);
    size_t replies = 0;
    for (const auto& t : types) replies += t == "reply" ? 1 : 0;
    EXPECT_EQ(replies, i + 1) << lines[i];
  }
  EXPECT_EQ(lines[4], lines[3]);

  // A traceroute to an address on the link: the target answers the first
  // probe, and the probing stops (only probes already under way when its
  // answer came may follow, and they reach the target too).
  pieces.clear();
  r = getStreamed("/mtr", headers({{"mtr-address", standin::kLabPeerIPv6}}), pieces);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  lines = linesOf(pieces);
  ASSERT_GE(lines.size(), 2u);
  auto types = typesOf(lines.back());
  ASSERT_EQ(types.size(), 33u);
  EXPECT_EQ(types[0], "reply") << lines.back();
  size_t filled = 0;
  for (const auto& t : types) {
    if (t.empty()) continue;
    filled++;
    EXPECT_EQ(t, "reply") << lines.back();
  }
  EXPECT_LT(filled, 31u) << lines.back();

  // Errors are answered at once.
  auto bad = get("/mtr", headers({{"mtr-address", "not-an-address"}}));
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "Invalid IP address\n");
  EXPECT_EQ(bad->headers.get("Connection"), "close");
}

}  // namespace
}  // namespace qv
