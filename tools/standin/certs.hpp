// Throwaway certificates for the stand-in: a CA made at start-up and a
// server certificate it signs, so that agents trust the stand-in through
// SSL_CERT_FILE and nothing else.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/tls.hpp"

namespace qv::standin {

struct CertKey {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed CA certificate (ECDSA P-256), valid from a day ago for a year.
Result<CertKey> makeCA(const std::string& commonName);
// A server certificate for the given DNS names and IP addresses, signed by ca.
Result<CertKey> makeServerCert(const CertKey& ca, const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& ips);

// The relays' TLS server side: TLS 1.3 only, ALPN "quorvane", serving `cert`
// and requiring a client certificate. Agents present a fresh self-signed
// certificate per session, which the service learns from the session request,
// so any certificate is taken here.
Result<std::shared_ptr<const net::TLSContext>> relayServerTLS(const CertKey& cert);

// Ed25519 signature of `data` with the PKCS #8 PEM key in `keyPEM`, as
// lower-case hexadecimal (the "quorvane-valid" header's form).
Result<std::string> signHex(const std::string& keyPEM, std::string_view data);

}  // namespace qv::standin
