#include "service/session.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/build_settings.hpp"
#include "fixtures.hpp"
#include "service/client_cert.hpp"
#include "service/signature.hpp"

namespace qv {
namespace {

using testing::LogCapture;
using testing::StandinTest;

class SessionTest : public StandinTest {
 protected:
  SessionStart begin() {
    SessionEnv env;
    env.client = client_;
    env.siteURL = site();
    // Resetting and exiting are only recorded, so the test process survives and startSession()
    // returns even where an agent would have ended.
    env.resetIdentity = [this] { ++resets_; };
    env.exit = [this](int status) { exits_.push_back(status); };
    return startSession("tok-1", "uuid-1", WallTime{}, env);
  }
  int resets_ = 0;
  std::vector<int> exits_;
};

TEST_F(SessionTest, StartsWithAFreshCertificateAndHoldsIt) {
  behave([](standin::Behaviour& b) {
    b.relays = {{"tcp://relay1.example:443", false}, {"wss://relay2.example/ws", true}};
    b.features = {{"BGPRelay", ""}, {"IXPRelay", "yes"}};
    b.caCerts = {"-----BEGIN CERTIFICATE-----\n...\n"};
  });
  SessionStart a = begin();
  ASSERT_TRUE(a.err.ok()) << a.err.message();
  EXPECT_FALSE(a.config.EndpointUUID.empty());
  ASSERT_EQ(a.config.RelayList.size(), 2u);
  EXPECT_EQ(a.config.RelayList[0].URI, "tcp://relay1.example:443");
  EXPECT_FALSE(a.config.RelayList[0].Weird);
  EXPECT_TRUE(a.config.RelayList[1].Weird);
  // A feature with an empty value still counts as present, so the key is looked up and not its
  // value.
  EXPECT_EQ(a.config.Features.count("BGPRelay"), 1u);
  EXPECT_EQ(a.config.Features.at("IXPRelay"), "yes");
  EXPECT_EQ(a.config.CACerts.size(), 1u);
  // Copied before the second begin(), which replaces the certificate held by the process.
  TLSCertificate first = ourClientCert();

  SessionStart b = begin();
  ASSERT_TRUE(b.err.ok());
  auto sessions = standin_->sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].authToken, "tok-1");
  EXPECT_EQ(sessions[0].uuid, "uuid-1");
  EXPECT_EQ(sessions[0].clientCertPEM, first.certPEM);
  EXPECT_EQ(sessions[1].clientCertPEM, ourClientCert().certPEM);
  EXPECT_NE(sessions[0].clientCertPEM, sessions[1].clientCertPEM);
  EXPECT_NE(first.keyPEM, ourClientCert().keyPEM);

  // Every web API request carries the mandatory headers.
  for (const auto& r : standin_->requests()) {
    EXPECT_EQ(r.headers.get("quorvane-ver"), Version) << r.target;
    EXPECT_EQ(r.headers.get("quorvane-build"), BuildTime) << r.target;
    EXPECT_EQ(r.headers.get("User-Agent"), std::string("quorvane agent ") + Version);
  }
}

TEST_F(SessionTest, RemovedAgentResetsTheIdentityAndExitsZero) {
  behave([](standin::Behaviour& b) { b.beginStatus = 665; });
  LogCapture log;
  SessionStart s = begin();
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(log.contains("This quorvane agent has been removed from the site, resetting config\n"));
  // Because the recorded exit returns, the caller also gets an error and cannot mistake this for a
  // started session.
  EXPECT_FALSE(s.err.ok());
}

struct FailCase {
  const char* name;
  std::function<void(standin::Behaviour&)> behaviour;
  const ErrorKind* kind;
  const char* text;
};

// The signature is checked before the content: a bad or missing one gives errValidateFailed
// whatever the body says. A body that is signed but has no readable Now, or one 25 h off, ends as
// a clock error, even when it is not JSON at all. A 403 has its own message.
TEST_F(SessionTest, FailuresCarryTheirMessages) {
  const FailCase cases[] = {
      {"rejected", [](auto& b) { b.beginStatus = 403; }, &errAuthInvalid,
       "authentication invalid, try reprovisioning the agent (403)"},
      {"unsigned error page",
       [](auto& b) {
         b.beginStatus = 500;
         b.beginUnsigned = true;
         b.beginRawBody = "<html>Internal Server Error</html>";
       },
       &errValidateFailed, "failed to validate data"},
      {"signature one character short", [](auto& b) { b.beginShortSignature = true; }, &errValidateFailed,
       "failed to validate data"},
      {"25 h behind", [](auto& b) { b.clockSkew = std::chrono::hours(-25); }, &errClockOutOfSync,
       "system clock is likely out of sync, failed to validate response"},
      {"25 h ahead", [](auto& b) { b.clockSkew = std::chrono::hours(25); }, &errClockOutOfSync,
       "system clock is likely out of sync, failed to validate response"},
      {"signed, not JSON", [](auto& b) { b.beginRawBody = "hello, not json"; }, &errClockOutOfSync,
       "system clock is likely out of sync, failed to validate response"},
      {"signed, no Now", [](auto& b) { b.beginRawBody = R"({"EndpointUUID":"x"})"; }, &errClockOutOfSync,
       "system clock is likely out of sync, failed to validate response"},
  };
  for (const auto& c : cases) {
    // Without this reset, settings such as beginUnsigned would carry over into the next case.
    standin_->setBehaviour({});
    behave(c.behaviour);
    LogCapture log;
    SessionStart s = begin();
    EXPECT_TRUE(s.err.is(*c.kind)) << c.name << ": " << s.err.message();
    EXPECT_EQ(s.err.message(), c.text) << c.name;
    // Only a removed agent exits; these failures are left to the caller.
    EXPECT_TRUE(exits_.empty()) << c.name;
  }
}

TEST_F(SessionTest, ClockWithin24HoursIsAccepted) {
  // 23 h either way is accepted and 25 h either way refused in the test above, which places the
  // limit between them on both sides.
  for (auto skew : {std::chrono::hours(23), std::chrono::hours(-23), std::chrono::hours(0)}) {
    behave([&](auto& b) { b.clockSkew = skew; });
    SessionStart s = begin();
    EXPECT_TRUE(s.err.ok()) << skew.count() << ": " << s.err.message();
  }
}

TEST_F(SessionTest, WronglyTypedMemberFailsTheDecodeButKeepsTheRest) {
  // Now has to be current, or the answer would fail as a clock error and the type error would
  // never be seen.
  auto now = json::formatRFC3339(std::chrono::system_clock::now());
  behave([&](auto& b) { b.beginRawBody = R"({"Now":")" + now + R"(","Features":{"BGPRelay":1},"EndpointUUID":"e"})"; });
  SessionStart s = begin();
  // BGPRelay is a number where a string is expected. The error is reported, yet EndpointUUID,
  // which comes after it in the text, is still filled in.
  EXPECT_TRUE(s.err.is(json::ErrType)) << s.err.message();
  EXPECT_EQ(s.config.EndpointUUID, "e");
}

TEST(SessionDecode, KeysIgnoreCaseAndUnknownKeys) {
  sessionConfig c;
  Error e = decodeSessionConfig(
      R"({"endpointuuid":"E","relaylist":[{"uri":"tcp://r:1","WEIRD":true}],"cacerts":["p"],)"
      R"("now":"2026-06-10T15:46:12Z","features":{"BGPRelay":""},"Extra":[1,2]})",
      c);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(c.EndpointUUID, "E");
  ASSERT_EQ(c.RelayList.size(), 1u);
  EXPECT_TRUE(c.RelayList[0].Weird);
  // 1781106372 is 2026-06-10T15:46:12Z in Unix seconds.
  EXPECT_EQ(c.Now, std::chrono::system_clock::from_time_t(1781106372));
}

TEST(SessionDecode, NothingIsSetFromMalformedJSON) {
  sessionConfig c;
  EXPECT_TRUE(decodeSessionConfig(R"({"EndpointUUID":"E",)", c).is(json::ErrSyntax));
  // EndpointUUID is complete before the text breaks off, but a syntax error anywhere must leave
  // the config untouched.
  EXPECT_TRUE(c.EndpointUUID.empty());
}

}  // namespace
}  // namespace qv
