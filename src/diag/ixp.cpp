// The IXP schedule, the upload, the local relay and the IX peer list push.
#include "diag/ixp.hpp"

#include <sys/stat.h>

#include <random>

#include "control/globals.hpp"
#include "control/push_body.hpp"
#include "control/tunnel_http.hpp"
#include "core/log.hpp"
#include "core/tcp.hpp"
#include "service/settings.hpp"

namespace qv::diag {
namespace {

// The local relay's paths and where each goes at the service.
struct RelayRoute {
  const char* path;
  const char* serviceURL;
};
constexpr RelayRoute kRelayRoutes[] = {
    {"/ixp-bad-packets", "http://blah/upload-ixp-bad-packets"},
    {"/ixp-unknown-packets", "http://blah/ixp-unknown-packets"},
};

// Local tools hand over whole reports; a stalled one does not hold its
// connection for ever.
constexpr Duration kRelayReadHeaderTimeout = std::chrono::seconds(60);
constexpr Duration kRelayReadTimeout = std::chrono::seconds(600);

net::Response plainError(int status, const std::string& text) {
  net::Response resp;
  resp.status = status;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.body = text + "\n";
  return resp;
}

// Any stat failure counts as absent, a directory without search permission included.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// n must be at least 1, since the range is 0 to n-1: 90 gives 0 to 89. The lock is needed because
// all callers share one engine, whose state each draw changes.
int randomBelow(int n) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

}  // namespace

// ---- upload ----

std::string ixpUploadBody(IXPResults results, bool zeroRTT) {
  if (zeroRTT)
    for (auto& [key, n] : results) n.RTT = 0;
  // A std::map writes its keys in ascending byte order.
  std::string body = json::encode(results);
  body += '\n';
  return body;
}

void uploadIXPData(IXPResults results, net::HTTPClient& client, const std::string& dontUploadMarker,
                   const ContextPtr& ctx) {
  // The marker is looked up at each upload, so creating or removing the file takes effect from the
  // next one without a restart.
  std::string body = ixpUploadBody(std::move(results), fileExists(dontUploadMarker));
  auto resp = client.post(kIXPUploadURL, kIXPUploadContentType, std::move(body), ctx);
  // The client has read the answer to its end, so the stream can serve the
  // next request.
  if (!resp) logf("Unable to upload IXP Ping+MAC Data results: %s", resp.error().message().c_str());
}

// ---- local relay ----

net::HTTPHandler ixpDataRelayHandler(std::shared_ptr<net::HTTPClient> client) {
  return [client = std::move(client)](net::Request& req) -> net::Response {
    const std::string path = req.path();
    const RelayRoute* route = nullptr;
    for (const auto& r : kRelayRoutes)
      if (path == r.path) route = &r;
    if (!route) return plainError(404, "404 page not found");

    // The whole report was read by the server (bounded by its body limit)
    // before it is passed on.
    auto resp = client->post(route->serviceURL, req.headers.get("Content-Type"), std::move(req.body), req.context);
    if (!resp) return plainError(500, resp.error().message());
    net::Response out;
    // A 200 goes back with an empty body. Any other status, a 503 for example, is copied and gets
    // the ACK text; the service's own body is dropped in both cases.
    if (resp->status == 200) return out;
    out.status = resp->status;
    out.headers.set("Content-Type", "text/plain; charset=utf-8");
    out.body = "ACK\n";
    return out;
  };
}

IXPDataRelay::~IXPDataRelay() { stop(); }

void IXPDataRelay::stop() {
  // Closing comes first because join waits for serve() to return. After the join the thread is no
  // longer joinable, so the destructor can run this again after an explicit stop().
  if (server_) server_->close();
  if (task_.joinable()) task_.join();
}

std::shared_ptr<IXPDataRelay> startIXPDataRelayLocalHTTP(std::shared_ptr<net::HTTPClient> client,
                                                         const std::string& listen) {
  auto l = TCPListener::listen(listen);
  if (!l) {
    logf("Could not listen for IXP API calls: %s", l.error().message().c_str());
    return nullptr;
  }
  std::shared_ptr<TCPListener> listener = std::move(*l);
  net::HTTPServerOptions opts;
  opts.readHeaderTimeout = kRelayReadHeaderTimeout;
  opts.readTimeout = kRelayReadTimeout;
  auto relay = std::shared_ptr<IXPDataRelay>(new IXPDataRelay());
  // Read from the bound listener, so with port 0 the relay reports the port that was picked.
  relay->addr_ = listener->addr();
  relay->server_ = std::make_shared<net::HTTPServer>(ixpDataRelayHandler(std::move(client)), opts);
  // The thread holds the server and the listener but not the relay: a reference to the relay would
  // keep its count above zero, and the destructor that ends the thread would not run.
  relay->task_ = std::thread([server = relay->server_, listener] {
    Error e = server->serve(net::tcpListener(listener));
    logf("Could not listen for IXP API calls: %s", e.message().c_str());
  });
  return relay;
}

// ---- IX peer list push ----

Result<IXPeerList> decodeIXPeerPush(std::string_view body) {
  IXPeerList list;
  if (auto e = json::decode(body, list, {.firstValueOnly = true})) return fail(e);
  return list;
}

net::Response updateKnownIXPPeers(net::Request& req) {
  auto bad = [](const Error& e) {
    logf("Bad IX Peer List submitted! %s", e.message().c_str());
    return plainError(500, e.message());
  };
  auto body = openPushBody(req, "Incoming IX Peer List!", "Incoming IX Peer List! (with gzip)");
  if (!body) return bad(body.error());
  if (!*body) return {};  // not gzip at all: nothing changes, nothing is written
  auto list = decodeIXPeerPush(**body);
  if (!list) return bad(list.error());
  // Counted before the move below, which leaves the list's contents unspecified.
  const size_t n = list->size();
  knownIXPPeers.store(std::move(*list));
  logf("Got IX Peer List! (%zu entries)", n);
  return {};
}

// ---- schedule ----

void doIXPJobs(const TunnelSession& tunnel, IXPJobsEnv env) {
  ContextPtr ctx = env.stop ? env.stop : backgroundOn(env.sweep.clock);
  logf("Settings up IXPJobs");
  auto client = env.client ? env.client : newTunnelHTTPClient(tunnel, kIXPUploadHTTPTimeout);
  const std::string marker =
      env.dontUploadMarker.empty() ? settingsPath(kIXPDontUploadRTTMarker) : env.dontUploadMarker;

  logf("Starting loopback HTTP listen");
  // Held in a local so that each return from this function destroys it and thereby stops the
  // server. It is null when listening failed, and the sweeps go on without it.
  auto relay = startIXPDataRelayLocalHTTP(client, env.relayListen);

  auto prober = env.proberFactory();
  if (!prober) {
    logf("Cannot start MTR sender to send ping packets! %s", prober.error().message().c_str());
    ctx->wait();  // the relay serves on
    return;
  }
  env.sweep.prober = *prober;

  logf("Waiting to run a IXP sweep");
  for (;;) {
    // This wait precedes each sweep, not just the first. With the defaults the gap from an upload
    // to the next sweep is 30 minutes plus 0 to 89 plus this one, so 31 to 120 minutes.
    if (!ctx->sleep(env.firstWait)) return;
    logf("Running IXP Ping/MAC Sweep");
    auto results = pingAllInterfaces(env.sweep, ctx);
    if (!results) {
      // A sweep cut short by the end of the context goes unlogged. Any other error skips the
      // upload and the long pause, so the next try comes after firstWait alone.
      if (ctx->done()) return;
      logf("Failed to fetch IXP Info: %s", results.error().message().c_str());
      continue;
    }
    uploadIXPData(std::move(*results), *client, marker, ctx);
    // Zero or negative randomSteps draws nothing, which keeps an empty range away from the random
    // function.
    const int steps = env.randomSteps > 0 ? (env.randomBelow ? env.randomBelow(env.randomSteps)
                                                             : randomBelow(env.randomSteps))
                                          : 0;
    if (!ctx->sleep(env.pause + steps * env.randomStep)) return;
  }
}

}  // namespace qv::diag
