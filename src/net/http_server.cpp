#include "net/http_server.hpp"

namespace qv::net {
const ErrorKind ErrServerClosed("http: Server closed");
static const ErrorKind ErrNotImplemented("not implemented yet");
struct HTTPServer::State {};
ListenerPtr tcpListener(std::shared_ptr<TCPListener>) { return nullptr; }
ListenerPtr funcListener(std::function<Result<ConnPtr>()>, std::function<void()>) { return nullptr; }
HTTPServer::HTTPServer(HTTPHandler, HTTPServerOptions) : st_(std::make_shared<State>()) {}
HTTPServer::~HTTPServer() {}
Error HTTPServer::serve(ListenerPtr) { return ErrNotImplemented; }
Error HTTPServer::shutdown(const ContextPtr&) { return ErrNotImplemented; }
void HTTPServer::close() {}
size_t HTTPServer::connectionCount() const { return 0; }
}  // namespace qv::net
