#include "net/tls.hpp"

namespace qv::net {
const ErrorKind ErrTLS("tls");
const ErrorKind ErrTLSVerify("tls: failed to verify certificate");
const ErrorKind ErrTLSConfig("tls: bad configuration");
static const ErrorKind ErrNotImplemented("not implemented yet");
struct TLSConn::Impl {};
CertPool::CertPool() : store_(nullptr) {}
CertPool::~CertPool() {}
Error CertPool::appendPEM(std::string_view) { return ErrNotImplemented; }
Error CertPool::appendDER(std::span<const uint8_t>) { return ErrNotImplemented; }
size_t CertPool::size() const { return count_; }
Result<std::shared_ptr<CertPool>> CertPool::system() { return fail(ErrNotImplemented); }
Result<std::shared_ptr<CertPool>> CertPool::fromPEM(std::string_view) { return fail(ErrNotImplemented); }
Result<std::shared_ptr<const TLSContext>> TLSContext::make(const TLSConfig&, TLSRole) { return fail(ErrNotImplemented); }
TLSContext::~TLSContext() {}
TLSConn::TLSConn(ConnPtr inner, std::shared_ptr<const TLSContext>) : inner_(std::move(inner)) {}
TLSConn::~TLSConn() {}
Result<std::shared_ptr<TLSConn>> TLSConn::client(ConnPtr, std::shared_ptr<const TLSContext>) { return fail(ErrNotImplemented); }
Result<std::shared_ptr<TLSConn>> TLSConn::server(ConnPtr, std::shared_ptr<const TLSContext>) { return fail(ErrNotImplemented); }
Error TLSConn::handshake(const ContextPtr&) { return ErrNotImplemented; }
bool TLSConn::handshakeComplete() const { return false; }
Result<size_t> TLSConn::read(std::span<uint8_t>) { return fail(ErrNotImplemented); }
Result<size_t> TLSConn::write(std::span<const uint8_t>) { return fail(ErrNotImplemented); }
Error TLSConn::close() { return inner_->close(); }
Error TLSConn::setReadDeadline(TimePoint t) { return inner_->setReadDeadline(t); }
Error TLSConn::setWriteDeadline(TimePoint t) { return inner_->setWriteDeadline(t); }
Addr TLSConn::localAddr() const { return inner_->localAddr(); }
Addr TLSConn::remoteAddr() const { return inner_->remoteAddr(); }
std::string TLSConn::negotiatedProtocol() const { return ""; }
std::optional<TLSVersion> TLSConn::version() const { return std::nullopt; }
Bytes TLSConn::peerCertificate() const { return {}; }
std::vector<Bytes> TLSConn::peerCertificates() const { return {}; }
std::string TLSConn::requestedServerName() const { return ""; }
Result<TLSConnPtr> tlsClient(ConnPtr, const TLSConfig&, const ContextPtr&) { return fail(ErrNotImplemented); }
Result<TLSConnPtr> tlsClient(ConnPtr, std::shared_ptr<const TLSContext>, const ContextPtr&) { return fail(ErrNotImplemented); }
Result<TLSConnPtr> tlsServer(ConnPtr, std::shared_ptr<const TLSContext>, const ContextPtr&) { return fail(ErrNotImplemented); }
std::string derToPEM(std::span<const uint8_t>) { return ""; }
std::string certCommonName(std::span<const uint8_t>) { return ""; }
}  // namespace qv::net
