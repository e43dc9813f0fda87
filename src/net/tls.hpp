// TLS over any connection of the connection abstraction (TCP, websocket,
// multiplexer or SCTP streams), client and server roles, on OpenSSL 3.
//
// The record layer runs on memory buffers: OpenSSL never touches a socket, we
// move bytes between it and the wrapped Conn ourselves. That is what lets the
// same code run over every transport, and lets one reader task and one writer
// task use a TLSConn at the same time (the SSL object is only touched under a
// short lock; the blocking I/O happens outside it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.hpp"
#include "core/context.hpp"

// OpenSSL types, declared so that this header does not pull in OpenSSL.
struct ssl_st;
struct ssl_ctx_st;
struct x509_store_st;

namespace qv::net {

// Every TLS failure is recognisable as ErrTLS; its text reads "tls: <what>".
extern const ErrorKind ErrTLS;  // "tls"
// The peer's certificate did not verify (also ErrTLS):
// "tls: failed to verify certificate: <reason>".
extern const ErrorKind ErrTLSVerify;  // "tls: failed to verify certificate"
// A settings problem found before any byte is sent (bad PEM, missing server
// name with verification on, ...). Also ErrTLS.
extern const ErrorKind ErrTLSConfig;  // "tls: bad configuration"

enum class TLSVersion : uint16_t { TLS12 = 0x0303, TLS13 = 0x0304 };

// A set of trusted certificates (roots for verifying servers, or client CAs
// for a server that verifies client certificates). Build it, then share it
// read-only; many TLSContexts may use one pool.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every "CERTIFICATE" block of pem. Fails (and adds nothing) when pem
  // holds no certificate or a block does not parse.
  Error appendPEM(std::string_view pem);
  // Adds one DER certificate.
  Error appendDER(std::span<const uint8_t> der);
  size_t size() const;

  // A pool with the system's trusted roots (OpenSSL's default paths, so the
  // SSL_CERT_FILE and SSL_CERT_DIR variables apply).
  static Result<std::shared_ptr<CertPool>> system();
  static Result<std::shared_ptr<CertPool>> fromPEM(std::string_view pem);

  x509_store_st* native() const { return store_; }

 private:
  x509_store_st* store_;
  size_t count_ = 0;
};

// A certificate chain (leaf first) with the leaf's private key, both PEM.
// The key may be any type OpenSSL reads (PKCS #8 "PRIVATE KEY", Ed25519
// included; or traditional RSA/EC blocks).
struct TLSCertificate {
  std::string certPEM;
  std::string keyPEM;
};

// How a server treats client certificates (the names of Go's tls package).
enum class ClientAuth {
  None,              // not asked for
  Request,           // asked for, not required, not verified
  RequireAny,        // required, any certificate accepted (not verified)
  VerifyIfGiven,     // asked for, verified against clientCAs when given
  RequireAndVerify,  // required and verified against clientCAs
};

// Receives one NSS key log line at a time, without the line feed
// ("CLIENT_RANDOM <hex> <hex>", "CLIENT_HANDSHAKE_TRAFFIC_SECRET ...", ...).
using KeyLogSink = std::function<void(std::string_view line)>;

struct TLSConfig {
  // Client: protocols offered, in order. Server: protocols accepted, in the
  // server's order of preference (the first one of this list that the client
  // offers is chosen; a client offering only others fails the handshake).
  std::vector<std::string> alpn;
  // Client: the name sent as SNI (omitted for IP literals) and checked
  // against the server's certificate (host name or IP address). Required
  // unless insecureSkipVerify is set. Unused by servers.
  std::string serverName;
  TLSVersion minVersion = TLSVersion::TLS12;
  TLSVersion maxVersion = TLSVersion::TLS13;
  // Client: roots the server must chain to; null means the system roots.
  std::shared_ptr<const CertPool> rootCAs;
  // Client: accept any server certificate (no chain, no name check).
  bool insecureSkipVerify = false;
  // Client: the client certificate presented when the server asks.
  // Server: the server's own certificate (required).
  std::optional<TLSCertificate> certificate;
  // Server only.
  ClientAuth clientAuth = ClientAuth::None;
  std::shared_ptr<const CertPool> clientCAs;
  // Key log output for debugging with packet analysers; empty: none.
  KeyLogSink keyLog;
};

enum class TLSRole { Client, Server };

// A TLSConfig turned into an OpenSSL context, once: parsing certificates
// and loading the system roots is not free, so dialers that connect again
// and again make one of these and reuse it. Immutable and thread-safe.
class TLSContext {
 public:
  static Result<std::shared_ptr<const TLSContext>> make(const TLSConfig& cfg, TLSRole role);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  const TLSConfig& config() const { return cfg_; }
  TLSRole role() const { return role_; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  TLSContext(TLSConfig cfg, TLSRole role, ssl_ctx_st* ctx) : cfg_(std::move(cfg)), role_(role), ctx_(ctx) {}
  TLSConfig cfg_;
  TLSRole role_;
  ssl_ctx_st* ctx_;
};

// A TLS session over another connection; itself a connection.
//
// The handshake runs on handshake(ctx), or else on the first read or write
// (then bounded only by the connection's deadlines). Deadlines set on the
// TLSConn apply to the wrapped connection. close() closes the wrapped
// connection too (after a best-effort close_notify).
class TLSConn final : public Conn, public WrappingConn, public std::enable_shared_from_this<TLSConn> {
 public:
  // Wraps `inner` without performing the handshake. `serverName`, when
  // given, replaces the config's server name for this connection (one
  // context serving many hosts). Fails when no SSL object can be made or a
  // verifying client has no server name (ErrTLSConfig).
  static Result<std::shared_ptr<TLSConn>> client(ConnPtr inner, std::shared_ptr<const TLSContext> ctx,
                                                 const std::string& serverName = "");
  static Result<std::shared_ptr<TLSConn>> server(ConnPtr inner, std::shared_ptr<const TLSContext> ctx);
  ~TLSConn() override;

  // Runs the handshake once; later calls return its outcome. When ctx ends
  // first, the wrapped connection is closed and the error is the context's
  // (ErrDeadlineExceeded, also ErrTimeout; or ErrCanceled). ctx may be null.
  Error handshake(const ContextPtr& ctx = nullptr);
  bool handshakeComplete() const;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Error setReadDeadline(TimePoint t) override;
  Error setWriteDeadline(TimePoint t) override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;
  ConnPtr underlying() const override { return inner_; }

  // After the handshake: the negotiated application protocol ("" if none),
  // the version, and the peer's leaf certificate (DER, empty if none).
  std::string negotiatedProtocol() const;
  std::optional<TLSVersion> version() const;
  Bytes peerCertificate() const;
  // The whole chain the peer sent, leaf first (DER).
  std::vector<Bytes> peerCertificates() const;
  // The server name the client asked for (server side; "" if none).
  std::string requestedServerName() const;

  struct Impl;

 private:
  TLSConn(ConnPtr inner, std::shared_ptr<const TLSContext> ctx);
  ConnPtr inner_;
  std::unique_ptr<Impl> impl_;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// Client convenience: builds the context, wraps `inner` and performs the
// handshake bounded by ctx. On failure `inner` is closed.
Result<TLSConnPtr> tlsClient(ConnPtr inner, const TLSConfig& cfg, const ContextPtr& ctx);
Result<TLSConnPtr> tlsClient(ConnPtr inner, std::shared_ptr<const TLSContext> tctx, const ContextPtr& ctx,
                             const std::string& serverName = "");
// Server convenience, likewise.
Result<TLSConnPtr> tlsServer(ConnPtr inner, std::shared_ptr<const TLSContext> tctx, const ContextPtr& ctx);

// Helpers for certificates in tests and tools.
// PEM text ("CERTIFICATE" block) of a DER certificate.
std::string derToPEM(std::span<const uint8_t> der);
// The subject's common name of a DER certificate ("" if none or unparsable).
std::string certCommonName(std::span<const uint8_t> der);

}  // namespace qv::net
