#include "net/socks5.hpp"

namespace qv::net {
const ErrorKind ErrSOCKS("socks");
const ErrorKind ErrSOCKSAuth("username/password authentication failed");
static const ErrorKind ErrNotImplemented("not implemented yet");
Error socks5Connect(Conn&, const std::string&, const std::optional<SOCKS5Auth>&, const ContextPtr&) { return ErrNotImplemented; }
Result<ConnPtr> dialSOCKS5(const std::string&, const std::string&, const std::optional<SOCKS5Auth>&, const ContextPtr&) { return fail(ErrNotImplemented); }
}  // namespace qv::net
