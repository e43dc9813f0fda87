// The three relay dialers: TLS over TCP (direct or through the local SOCKS5
// proxy), TLS over a kernel SCTP association, and TLS over a websocket that
// itself runs over TLS. Each opens authenticated relay TLS sessions on demand.
#pragma once

#include <memory>
#include <string>

#include "net/http.hpp"
#include "net/tls.hpp"
#include "tunnel/dialer.hpp"

namespace qv::tunnel {

class targetedTCPTLSDialer final : public Dialer {
 public:
  Result<ConnPtr> DialContext(const ContextPtr& ctx) override;
  std::string Label() const override;

  // localDialer: the local address to bind (any port) and the relay TLS
  // settings, made once.
  struct TLSDialer {
    std::string localIP;
    std::shared_ptr<const net::TLSContext> tls;
    std::string serverName;
    Error tlsErr;  // why the settings could not be made, if they could not
  };
  TLSDialer localDialer;
  std::string remoteAddr;  // the relay's "ip:port"
  Error resolveErr;        // the relay address could not be resolved
  bool useSOCKS = false;

 private:
  Result<ConnPtr> dialSOCKS(const ContextPtr& ctx);
};

class targetedSCTPTLSDialer final : public Dialer {
 public:
  Result<ConnPtr> DialContext(const ContextPtr& ctx) override;
  std::string Label() const override;

  std::string remoteAddr;  // the relay's "ip:port"
  std::string localAddr;   // the local IP
  std::string endpointUUID;
};

class targetedWsTLSDialer final : public Dialer {
 public:
  Result<ConnPtr> DialContext(const ContextPtr& ctx) override;
  std::string Label() const override;

  std::string path;  // the relay's websocket URL as the URL parser writes it
  std::shared_ptr<const net::TLSContext> outerConfig;  // no verification
  std::shared_ptr<const net::TLSContext> innerConfig;  // the relay TLS settings
  std::string innerServerName;
  Error configErr;
  struct {
    std::string localIP;
    Duration timeout = std::chrono::seconds(1);
  } outerDialer;
};

// localIP is an IP address text; a first byte of 255 asks for the SOCKS5
// route. relayAddr is "host:port".
std::shared_ptr<targetedTCPTLSDialer> newOutboundTCPDialer(const std::string& localIP, const std::string& relayAddr,
                                                           const std::string& endpointUUID);
std::shared_ptr<targetedSCTPTLSDialer> newOutboundSCTPTLSDialer(const std::string& localIP,
                                                                const std::string& relayAddr,
                                                                const std::string& endpointUUID);
std::shared_ptr<targetedWsTLSDialer> newOutboundWsDialer(const std::string& localIP, const std::string& relayURL,
                                                         const std::string& endpointUUID);

// The kernel SCTP association a successful SCTP dial runs its TLS over.
// Fails with the system's error where the kernel has no SCTP.
Result<ConnPtr> dialKernelSCTP(const std::string& localIP, const std::string& remoteAddr);

}  // namespace qv::tunnel
