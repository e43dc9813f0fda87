// Values fixed at build time that differ between deployments. Each program
// links exactly one flavour (production or lab); nothing else differs.
#pragma once

#include <string_view>

namespace qv {

struct BuildSettings {
  std::string_view flavour;               // "prod" or "lab"
  std::string_view siteURL;               // ends in "/"
  std::string_view stagingSiteURL;        // ends in "/"
  std::string_view validationKeyHex;      // Ed25519 public key, 64 hex digits
  std::string_view serverNameTemplate;    // relay TLS server name, "%s" = relay host label
  std::string_view clientCertCommonName;  // CN of the agent's client certificate
  std::string_view debugMirrorEndpoint;   // UDP "host:port" for frame mirroring
  std::string_view resolverV4;            // "ip:port" used to learn the outbound IPv4 address
  std::string_view resolverV6;            // "[ip]:port" for IPv6
  std::string_view bgpIdentifier;         // dotted quad of the agent's own OPEN
};

const BuildSettings& buildSettings();

// Build strings (generated at build time).
extern const char* const Version;    // eight lower-case hex digits of the source revision
extern const char* const BuildTime;  // "YYYY-MM-DD-HHMM UTC"

}  // namespace qv
