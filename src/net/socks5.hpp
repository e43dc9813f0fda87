// SOCKS5 client: CONNECT (RFC 1928) with optional user name/password
// authentication (RFC 1929), over any connection.
#pragma once

#include <optional>
#include <string>

#include "core/conn.hpp"
#include "core/context.hpp"

namespace qv::net {

// Every SOCKS failure is recognisable as ErrSOCKS; the text reads
// "socks connect <proxy>-><target>: <reason>" when dialled through dialSOCKS5,
// "socks: <reason>" from socks5Connect. Reasons are the reply texts of the
// RFC ("general SOCKS server failure", "connection refused", ...),
// "username/password authentication failed", "no acceptable authentication
// methods", or the I/O error.
extern const ErrorKind ErrSOCKS;           // "socks"
extern const ErrorKind ErrSOCKSAuth;       // "username/password authentication failed" (also ErrSOCKS)

struct SOCKS5Auth {
  std::string user;
  std::string password;
};

// Runs the client side of the SOCKS5 exchange on `conn` (already connected
// to the proxy) and asks for a connection to `targetHostport` ("host:port";
// a host name goes to the proxy unresolved, IPv4/IPv6 literals as
// addresses). When ctx ends first, conn is closed and the context's error
// returned. On success conn carries the target's byte stream.
Error socks5Connect(Conn& conn, const std::string& targetHostport, const std::optional<SOCKS5Auth>& auth,
                    const ContextPtr& ctx);

// Dials the proxy over TCP and runs socks5Connect, both bounded by ctx.
// The returned connection's remoteAddr() is the proxy's address.
Result<ConnPtr> dialSOCKS5(const std::string& proxyHostport, const std::string& targetHostport,
                           const std::optional<SOCKS5Auth>& auth, const ContextPtr& ctx);

}  // namespace qv::net
