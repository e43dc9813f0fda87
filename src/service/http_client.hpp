// The HTTPS client for the service's web API.
//
// One transport is shared by two clients: the service HTTP client used for
// every web API call (5 s per request, redirects refused) and a companion
// client with ordinary redirect handling that becomes the process's default
// client. Connections go through backupDialer, which can be pointed at a
// fixed address for the service host and can fall back to a local SOCKS5
// proxy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "net/http_client.hpp"

namespace qv {

// "redirects disabled": a redirect answered to the service HTTP client.
extern const ErrorKind errRedirectsDisabled;

inline constexpr Duration kServiceRequestTimeout = std::chrono::seconds(5);
inline constexpr Duration kCompanionRequestTimeout = std::chrono::seconds(10);
// Largest response body accepted from the web API (after decompression).
inline constexpr size_t kMaxServiceBody = 16 << 20;
// The direct dial's time limit when the caller gave no deadline.
inline constexpr Duration kDirectDialDefault = std::chrono::seconds(3);

// Builds the transport and both clients on the first call; returns the
// companion client (the same one on every call).
std::shared_ptr<net::HTTPClient> GetCustomHTTPClient();
// The service HTTP client (built by GetCustomHTTPClient if not yet).
std::shared_ptr<net::HTTPClient> defaultHttpClient();
// The process's default HTTP client (the companion once installed).
std::shared_ptr<net::HTTPClient> processDefaultHTTPClient();

// The TLS settings of the shared transport ("http/1.1" then "quorvane",
// TLS 1.2 to 1.3, system roots).
net::TLSConfig serviceTLSConfig();

// A transport with the shared transport's settings; `roots` replaces the
// system's trusted roots (tests and tools that bring their own CA).
std::shared_ptr<net::HTTPTransport> newServiceTransport(std::shared_ptr<const net::CertPool> roots = nullptr);
// Clients with the service HTTP client's and the companion's settings.
std::shared_ptr<net::HTTPClient> newServiceClient(std::shared_ptr<net::HTTPTransport> transport);
std::shared_ptr<net::HTTPClient> newCompanionClient(std::shared_ptr<net::HTTPTransport> transport);

// Opens a connection to `address` ("host:port") for the transport; see the
// .cpp for the override file and the SOCKS5 fallback.
Result<ConnPtr> backupDialer(const ContextPtr& ctx, const std::string& network, const std::string& address);

// Adds "User-Agent", "quorvane-ver" and "quorvane-build".
void addMandatoryHTTPHeaders(net::Request& req);

// Sends one web API request through `client`: `method` to `url` with the
// mandatory headers and `body` (no content type).
Result<net::Response> callWebAPI(net::HTTPClient& client, const std::string& method, const std::string& url,
                                 std::string body = "");
// A failed web API call as its caller reports it: wrapped in `readKind`
// when the response body could not be read (net::isBodyReadError), otherwise in
// `sendKind`.
Error webAPIError(const Error& cause, const ErrorKind& sendKind, const ErrorKind& readKind);

// No error when the body carries a valid "quorvane-valid" signature; else
// logs "Invalid sig: %v" and returns errInvalidData.
Error validateProductionResp(const net::Response& resp, std::string_view body);

}  // namespace qv
