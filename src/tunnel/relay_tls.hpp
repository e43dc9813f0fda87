// The TLS settings of the relay tunnel, shared by the three relay dialers:
// ALPN "quorvane" only, TLS 1.3 only, the server name made from the
// session's endpoint UUID, the roots in dialTLSCertPool and the session's
// client certificate (ourClientCert).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/tls.hpp"

namespace qv::tunnel {

// The relay CA pool of this process, built by the tunnel assembly from the
// session's CACerts (null: the system's trusted roots).
void setDialTLSCertPool(std::shared_ptr<const net::CertPool> pool);
std::shared_ptr<const net::CertPool> dialTLSCertPool();
// The pool for a session's CACerts: every certificate found in every entry
// (entries without one add nothing); with no entries, the system's roots.
Result<std::shared_ptr<const net::CertPool>> buildDialTLSCertPool(const std::vector<std::string>& caCerts);

// serverNameTemplate with the endpoint UUID in its "%s".
std::string relayServerName(const std::string& endpointUUID);

// QUORVANEDEBUGTLS: whether a dialer writes its TLS key log. TCP and
// websocket dialers: the value equals the build's Version; SCTP: any
// non-empty value other than Version.
enum class KeyLogRule { SameAsVersion, OtherThanVersion };
bool keyLogSwitch(KeyLogRule rule);
// A sink writing NSS key log lines to standard error.
net::KeyLogSink stderrKeyLog();

// The relay TLS settings for one session; the key log as the switch says.
net::TLSConfig relayTLSConfig(const std::string& endpointUUID, bool keyLog);
// The client context for those settings, made once and shared by every
// dialer that asks with the same server name, roots, client certificate and
// key log choice.
Result<std::shared_ptr<const net::TLSContext>> relayTLSContext(const std::string& endpointUUID, bool keyLog);

}  // namespace qv::tunnel
