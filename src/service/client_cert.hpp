// The agent's per-session TLS client certificate.
//
// Every session start makes a fresh self-signed Ed25519 certificate; the
// service learns it from the session request and the relay dialers present it
// in their TLS handshakes, so the relays know which session a connection is.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "net/tls.hpp"

namespace qv {

// The certificate with its private key as PEM text (one "CERTIFICATE" block
// and one PKCS #8 "PRIVATE KEY" block), as the TLS layer takes it.
using TLSCertificate = net::TLSCertificate;

// Makes a new key pair and certificate (see the field list in the .cpp),
// fills `out` and returns the certificate's PEM text. Failures of the crypto
// library end the process with a fatal message.
std::string makeClientSSLCert(TLSCertificate& out, WallTime now = std::chrono::system_clock::now());

// The process-wide client certificate: set by every session start, read by
// the relay dialers. Readers get a snapshot.
void setOurClientCert(TLSCertificate cert);
TLSCertificate ourClientCert();

// RFC 3339 text of a wall time with whole seconds and the local zone offset
// ("Z" when the local zone is UTC).
std::string rfc3339Local(WallTime t);

}  // namespace qv
