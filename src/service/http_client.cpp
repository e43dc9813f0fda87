/*
 * Builds the HTTP clients for the web API and the dialer underneath them. The clients are created
 * together on first use, share one transport and differ in timeout and redirect policy. New
 * connections of that transport go through backupDialer, which tries a direct TCP connection and
 * may fall back to SOCKS5. The marker and override files are looked up at dial time, so a change
 * to them affects later connections without a restart. callWebAPI does not check a response's
 * signature; validateProductionResp is a separate step.
 */
#include "service/http_client.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <mutex>

#include "core/build_settings.hpp"
#include "core/file.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "net/socks5.hpp"
#include "service/settings.hpp"
#include "service/signature.hpp"

namespace qv {

const ErrorKind errRedirectsDisabled{"redirects disabled"};

namespace {

struct Clients {
  std::shared_ptr<net::HTTPTransport> transport;
  std::shared_ptr<net::HTTPClient> service;
  std::shared_ptr<net::HTTPClient> companion;
};

// Guards both globals below. It is not recursive, so a function holding it must not call
// GetCustomHTTPClient.
std::mutex gClientsMu;
Clients gClients;
std::shared_ptr<net::HTTPClient> gProcessDefault;

std::string productionServiceHostPort() {
  auto url = net::parseURL(buildSettings().siteURL);
  if (!url) return "";
  return joinHostPort(url->host, "443");
}

// The override file's address as "ip:443", or "" when the file is missing,
// unreadable or holds no IP address.
std::string overrideAddress() {
  auto text = readWholeFile(settingsPath(kAddrOverrideFile));
  if (!text) return "";
  std::string s = std::move(*text);
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For example, one blank, nine characters and a line feed give b = 1 and a last index of 9, so 9
  // - 1 + 1 = 9 characters are kept.
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return joinHostPort(s, "443");
  }
  return "";
}

// A marker counts by its mere existence.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

net::TLSConfig serviceTLSConfig() {
  net::TLSConfig tls;
  tls.alpn = {"http/1.1", "quorvane"};
  tls.minVersion = net::TLSVersion::TLS12;
  tls.maxVersion = net::TLSVersion::TLS13;
  return tls;  // rootCAs empty: the system's roots
}

Result<ConnPtr> backupDialer(const ContextPtr& ctx, const std::string& network, const std::string& address) {
  const auto& s = serviceSettings();
  bool socksAllowed = fileExists(settingsPath(kSocks5Marker));

  auto clock = ctx->clock();
  Duration limit = kDirectDialDefault;
  // The direct attempt gets half the time left so that SOCKS5 still has a turn: with 20 s to go,
  // 10 s at most go to the direct dial.
  if (ctx->deadline() != kNoDeadline) limit = (ctx->deadline() - clock->now()) / 2;

  std::string target = address;
  if (address == productionServiceHostPort()) {
    if (std::string o = overrideAddress(); !o.empty()) {
      target = o;
      // An override also rules out the SOCKS5 fallback, whatever the marker says.
      socksAllowed = false;
    }
  }

  (void)network;  // only TCP reaches the web API
  auto directCtx = Context::withTimeout(ctx, limit);
  auto direct = dialTCP(target, directCtx);
  if (direct) return ConnPtr(*direct);
  if (!socksAllowed) return fail(direct.error());

  // Uses ctx rather than directCtx, whose time may already have run out.
  return net::dialSOCKS5(s.socks5Address, target, net::SOCKS5Auth{s.socks5User, s.socks5Password}, ctx);
}

std::shared_ptr<net::HTTPTransport> newServiceTransport(std::shared_ptr<const net::CertPool> roots) {
  net::HTTPTransportOptions topts;
  topts.dial = [](const net::DialTarget& t, const ContextPtr& ctx) { return backupDialer(ctx, "tcp", t.hostport()); };
  topts.tls = serviceTLSConfig();
  // Must follow the line above, which replaces the whole TLS configuration; null roots leave the
  // system's roots in force.
  topts.tls.rootCAs = std::move(roots);
  topts.requestGzip = true;
  return std::make_shared<net::HTTPTransport>(std::move(topts));
}

std::shared_ptr<net::HTTPClient> newServiceClient(std::shared_ptr<net::HTTPTransport> transport) {
  net::HTTPClientOptions o;
  o.timeout = kServiceRequestTimeout;
  o.checkRedirect = net::refuseRedirects(Error(errRedirectsDisabled));
  o.maxBodyBytes = kMaxServiceBody;
  return std::make_shared<net::HTTPClient>(std::move(transport), std::move(o));
}

std::shared_ptr<net::HTTPClient> newCompanionClient(std::shared_ptr<net::HTTPTransport> transport) {
  net::HTTPClientOptions o;
  o.timeout = kCompanionRequestTimeout;
  o.checkRedirect = net::followRedirects(10);
  o.maxBodyBytes = kMaxServiceBody;
  return std::make_shared<net::HTTPClient>(std::move(transport), std::move(o));
}

std::shared_ptr<net::HTTPClient> GetCustomHTTPClient() {
  std::lock_guard lk(gClientsMu);
  // A set companion means the transport and both clients exist, since it is assigned after the
  // others; later calls hand out the same client.
  if (gClients.companion) return gClients.companion;
  gClients.transport = newServiceTransport();
  gClients.service = newServiceClient(gClients.transport);
  gClients.companion = newCompanionClient(gClients.transport);
  gProcessDefault = gClients.companion;
  return gClients.companion;
}

std::shared_ptr<net::HTTPClient> defaultHttpClient() {
  // Called before the lock is taken, because it locks the same mutex itself and would deadlock.
  GetCustomHTTPClient();
  std::lock_guard lk(gClientsMu);
  return gClients.service;
}

// Null until GetCustomHTTPClient has run; unlike defaultHttpClient, this doesn't create anything.
std::shared_ptr<net::HTTPClient> processDefaultHTTPClient() {
  std::lock_guard lk(gClientsMu);
  return gProcessDefault;
}

void addMandatoryHTTPHeaders(net::Request& req) {
  req.headers.add("User-Agent", strprintf("quorvane agent %s", Version));
  req.headers.add("quorvane-ver", Version);
  req.headers.add("quorvane-build", BuildTime);
}

Result<net::Response> callWebAPI(net::HTTPClient& client, const std::string& method, const std::string& url,
                                 std::string body) {
  net::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  addMandatoryHTTPHeaders(req);
  return client.do_(req);
}

Error webAPIError(const Error& cause, const ErrorKind& sendKind, const ErrorKind& readKind) {
  return Error::wrap(net::isBodyReadError(cause) ? readKind : sendKind, cause);
}

Error validateProductionResp(const net::Response& resp, std::string_view body) {
  std::optional<std::string> header;
  if (resp.headers.has(kSignatureHeader)) header = resp.headers.get(kSignatureHeader);
  // A missing header is passed on as nullopt, distinct from an empty one. The view points into
  // header, which outlives the call.
  return validateSignature(header ? std::optional<std::string_view>(*header) : std::nullopt, body);
}

}  // namespace qv
