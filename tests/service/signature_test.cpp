/*
 * Checks validateProductionResp(), which compares a response's signature header with its body, and
 * addMandatoryHTTPHeaders(). Signatures are made on the spot with the lab key, so both good and
 * spoiled ones come from the same body.
 */
#include "service/signature.hpp"

#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "service/http_client.hpp"
#include "standin/certs.hpp"
#include "standin/standin.hpp"
#include "test_util.hpp"

namespace qv {
namespace {

std::string labKey() { return testing::readFile(standin::labSigningKeyFile()); }

TEST(Signature, ValidateProductionResp) {
  const std::string body = R"({"Now":"2026-06-10T15:46:12Z"})";
  std::string sig = *standin::signHex(labKey(), body);
  // A well-formed signature made with the right key, but for a body one space longer, so only the
  // comparison with the body can refuse it.
  std::string otherSig = *standin::signHex(labKey(), body + " ");
  struct Case {
    const char* name;
    // nullopt leaves the header out altogether, while an empty string sets it with no value; both
    // must be refused.
    std::optional<std::string> header;
    bool valid;
  } cases[] = {
      {"signed", sig, true},
      {"upper-case hex", [&] { std::string u = sig; for (auto& c : u) c = static_cast<char>(toupper(c)); return u; }(), true},
      {"one character short", sig.substr(0, sig.size() - 1), false},
      {"one byte short", sig.substr(0, sig.size() - 2), false},
      {"other body", otherSig, false},
      {"not hex", std::string(128, 'z'), false},
      {"empty", std::string(), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    net::Response resp;
    if (c.header) resp.headers.set("quorvane-valid", *c.header);
    Error e = validateProductionResp(resp, body);
    EXPECT_EQ(e.ok(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_TRUE(e.is(errInvalidData)) << c.name;
      EXPECT_EQ(e.message(), "cannot verify data from quorvane backend");
      // The refused value is logged as received; a missing header is logged like an empty one.
      EXPECT_EQ(log.text().find("Invalid sig: " + c.header.value_or("") + "\n") != std::string::npos, true)
          << c.name << ": " << log.text();
    } else {
      EXPECT_FALSE(log.contains("Invalid sig")) << c.name;
    }
  }
}

TEST(Signature, MandatoryHeadersAreAdded) {
  net::Request req;
  req.headers.add("User-Agent", "already there");
  addMandatoryHTTPHeaders(req);
  // The agent's value is appended after an existing one and does not replace it.
  EXPECT_EQ(req.headers.values("User-Agent"),
            (std::vector<std::string>{"already there", std::string("quorvane agent ") + Version}));
  EXPECT_EQ(req.headers.get("quorvane-ver"), Version);
  EXPECT_EQ(req.headers.get("quorvane-build"), BuildTime);
}

}  // namespace
}  // namespace qv
