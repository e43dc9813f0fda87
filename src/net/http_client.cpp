#include "net/http_client.hpp"

namespace qv::net {
const ErrorKind ErrHTTP("http");
const ErrorKind ErrBodyTooLarge("http: response body too large");
const ErrorKind ErrHeaderTooLarge("http: response header too large");
const ErrorKind ErrBadResponse("http: malformed response");
const ErrorKind ErrGzip("gzip: invalid data");
const ErrorKind ErrTooManyRedirects("stopped after too many redirects");
const ErrorKind ErrUnsupportedScheme("unsupported protocol scheme");
static const ErrorKind ErrNotImplemented("not implemented yet");
struct HTTPTransport::Pool {};
DialFunc tcpDialFunc() { return [](const DialTarget&, const ContextPtr&) -> Result<ConnPtr> { return fail(ErrNotImplemented); }; }
HTTPTransport::HTTPTransport(HTTPTransportOptions opts) : opts_(std::move(opts)) {}
HTTPTransport::~HTTPTransport() {}
Result<Response> HTTPTransport::roundTrip(const Request&, const ContextPtr&, size_t) { return fail(ErrNotImplemented); }
void HTTPTransport::closeIdleConnections() {}
size_t HTTPTransport::idleConnectionCount() const { return 0; }
RedirectPolicy followRedirects(size_t) { return [](const Request&, const std::vector<Request>&) { return Error(); }; }
RedirectPolicy refuseRedirects(Error err) { return [err](const Request&, const std::vector<Request>&) { return err; }; }
HTTPClient::HTTPClient(std::shared_ptr<HTTPTransport> t, HTTPClientOptions opts) : transport_(std::move(t)), opts_(std::move(opts)) {}
Result<Response> HTTPClient::do_(const Request&, const ContextPtr&) { return fail(ErrNotImplemented); }
Result<Response> HTTPClient::get(const std::string&, const ContextPtr&) { return fail(ErrNotImplemented); }
Result<Response> HTTPClient::post(const std::string&, const std::string&, std::string, const ContextPtr&) { return fail(ErrNotImplemented); }
Result<std::string> gunzip(std::string_view, size_t) { return fail(ErrNotImplemented); }
std::string gzipCompress(std::string_view) { return ""; }
}  // namespace qv::net
