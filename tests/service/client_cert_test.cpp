#include "service/client_cert.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/build_settings.hpp"
#include "test_util.hpp"

namespace qv {
namespace {

using testing::runCommand;
using testing::TempDir;

// 2026-06-10 15:46:12 UTC
const WallTime kNow = std::chrono::system_clock::from_time_t(1781106372);

std::string opensslDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

TEST(ClientCert, OpensslDecodesEveryField) {
  if (runCommand("command -v openssl").second != 0) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  TLSCertificate cert;
  std::string pem = makeClientSSLCert(cert, kNow);
  EXPECT_EQ(pem, cert.certPEM);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(cert.keyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  dir.write("cert.pem", pem);
  auto [text, rc] = runCommand("openssl x509 -in " + dir.file("cert.pem") + " -text -noout");
  ASSERT_EQ(rc, 0) << text;

  std::string name = "C = ZZ, O = quorvane relay, OU = " + rfc3339Local(kNow) +
                     ", CN = " + std::string(buildSettings().clientCertCommonName);
  const std::vector<std::string> expected = {
      "Version: 3 (0x2)",
      "Serial Number: 1 (0x1)",
      "Signature Algorithm: ED25519",
      "Issuer: " + name + "\n",
      "Subject: " + name + "\n",
      "Not Before: " + opensslDate(1781106372 - 86400),
      "Not After : " + opensslDate(1781106372 + 31104000),
      "Public Key Algorithm: ED25519",
      "X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment, "
      "Data Encipherment, Key Agreement, Certificate Sign, CRL Sign\n",
      "X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n",
      "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
  };
  for (const auto& want : expected) EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  EXPECT_EQ(text.find("Path Length"), std::string::npos);

  // Self-signed with its own key: the signature verifies against itself.
  auto [verify, vrc] = runCommand("openssl verify -check_ss_sig -CAfile " + dir.file("cert.pem") + " " +
                                  dir.file("cert.pem") + " 2>&1");
  EXPECT_EQ(vrc, 0) << verify;
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;

  // The private key is PKCS #8 Ed25519 and belongs to the certificate.
  dir.write("key.pem", cert.keyPEM);
  auto [pub1, r1] = runCommand("openssl pkey -in " + dir.file("key.pem") + " -pubout");
  auto [pub2, r2] = runCommand("openssl x509 -in " + dir.file("cert.pem") + " -noout -pubkey");
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(pub1, pub2);
}

TEST(ClientCert, OpensslSeesANewKeyEveryCall) {
  if (runCommand("command -v openssl").second != 0) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  TLSCertificate a, b;
  dir.write("a.pem", makeClientSSLCert(a));
  dir.write("b.pem", makeClientSSLCert(b));
  auto [ka, ra] = runCommand("openssl x509 -in " + dir.file("a.pem") + " -noout -pubkey");
  auto [kb, rb] = runCommand("openssl x509 -in " + dir.file("b.pem") + " -noout -pubkey");
  ASSERT_EQ(ra, 0);
  ASSERT_EQ(rb, 0);
  EXPECT_NE(ka, kb);
  EXPECT_NE(a.keyPEM, b.keyPEM);
}

TEST(ClientCert, Rfc3339LocalUsesZoneOffset) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2026-06-10T15:46:12Z"},
      // POSIX zone rules, so that no time zone database is needed.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-06-10T17:46:12+02:00"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "2026-06-10T13:16:12-02:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(rfc3339Local(kNow), c.want) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(ClientCert, OurClientCertIsProcessWide) {
  TLSCertificate c;
  makeClientSSLCert(c);
  setOurClientCert(c);
  EXPECT_EQ(ourClientCert().certPEM, c.certPEM);
  EXPECT_EQ(ourClientCert().keyPEM, c.keyPEM);
}

}  // namespace
}  // namespace qv
