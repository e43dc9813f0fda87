/*
 * Runs an HTTPS server on its own thread that plays provisioning, account linking and session
 * start against in-memory state. Starting it loads the signing key, makes a CA and server
 * certificate, binds the port and launches the thread last. Requests are logged, then routed by
 * path to handlers that read the current behaviour and append records. One mutex guards behaviour
 * and records, so tests can change or copy them while requests are being served.
 */
#include "standin/standin.hpp"

#include <openssl/rand.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "net/http_server.hpp"
#include "net/tls.hpp"
#include "service/provisioning.hpp"
#include "service/session.hpp"
#include "standin/certs.hpp"

namespace qv::standin {
namespace {

const ErrorKind ErrStandin{"stand-in"};

std::string randomHex(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return hexString(b.data(), n);
}

// Only a failed open is reported as an error; an empty file gives an empty string.
Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(Error::withDetail(ErrStandin, "cannot read " + path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

net::Response text(int status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

net::Response jsonResponse(int status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "application/json");
  return r;
}

}  // namespace

std::string labSigningKeyFile() { return QV_LAB_SIGNING_KEY_FILE; }

struct Standin::Impl {
  Options opts;
  CertKey ca;
  std::string signingKey;
  std::shared_ptr<TCPListener> tcp;
  std::unique_ptr<net::HTTPServer> server;
  std::thread serveThread;
  // Ends in "/" so that "link/" can be appended. It is set before the serving thread starts and
  // not changed afterwards, so handlers read it without needing the lock.
  std::string base;

  mutable std::mutex mu;
  Behaviour behaviour;
  std::vector<ProvisionRecord> provisions;  // by arrival
  std::vector<SessionRecord> sessions;
  std::vector<SeenRequest> seen;

  net::Response handle(net::Request& req) {
    {
      // The lock is released before routing because the handlers take the same non-recursive
      // mutex; holding it here would deadlock. Past 10000 entries requests are still answered but
      // no longer logged, which bounds memory.
      std::lock_guard lk(mu);
      if (seen.size() < 10000) seen.push_back({req.method, req.url, req.headers, req.body});
    }
    const std::string path = req.path();
    if (path == "/agent/v1/provision" && req.method == "GET" && req.query() == "ping") return ping();
    if (path == "/agent/v1/provision" && req.method == "POST") return provision(req);
    if (path == "/agent/v1/begin" && req.method == "POST") return begin(req);
    // "/link/" is six characters, so "/link/ab12" passes on "ab12". The method is not checked.
    if (path.rfind("/link/", 0) == 0) return link(path.substr(6));
    return text(404, "404 page not found\n");
  }

  net::Response ping() {
    std::lock_guard lk(mu);
    return text(behaviour.pingStatus, "");
  }

  // An empty token starts a new attempt, and a non-empty one polls an existing attempt. Refusals
  // travel in the answer's Error field with status 200; only an undecodable body gets 400.
  net::Response provision(const net::Request& req) {
    provisionRequest in;
    if (json::decode(req.body, in)) return text(400, "bad request\n");
    std::lock_guard lk(mu);
    const Behaviour& b = behaviour;
    if (in.AuthToken.empty()) {
      // A raw body is sent without recording an attempt, so there is nothing to link or poll
      // afterwards.
      if (!b.provisionRawBody.empty()) return jsonResponse(200, b.provisionRawBody);
      ProvisionRecord rec;
      rec.uuid = in.UUID;
      rec.hostname = in.Hostname;
      rec.version = in.Version;
      rec.token = "tok-" + randomHex(16);
      std::string linkID = randomHex(8);
      rec.linkingURL = base + "link/" + linkID;
      provisionResponce out;
      out.Error = b.provisionError;
      if (b.provisionError.empty()) {
        // Omitting the token affects only the answer: the attempt is still stored with its token
        // and can be linked by URL.
        out.AuthToken = b.provisionOmitToken ? "" : rec.token;
        out.LinkingURL = rec.linkingURL;
        provisions.push_back(rec);
      }
      return jsonResponse(200, json::encode(out));
    }
    if (!b.pollRawBody.empty()) return jsonResponse(200, b.pollRawBody);
    for (auto& rec : provisions) {
      if (rec.token != in.AuthToken || rec.uuid != in.UUID) continue;
      ++rec.polls;
      // The current poll is already counted. With pollsBeforeDone 1, the first poll (1 > 1) is not
      // done and the second (2 > 1) is; with 0 the first is done. Once set, linked stays set, even
      // if the behaviour changes.
      if (b.pollsBeforeDone >= 0 && rec.polls > b.pollsBeforeDone) rec.linked = true;
      provisionResponce out;
      out.Done = rec.linked;
      return jsonResponse(200, json::encode(out));
    }
    provisionResponce out;
    out.Error = "unknown provisioning attempt";
    return jsonResponse(200, json::encode(out));
  }

  net::Response link(const std::string& id) {
    std::lock_guard lk(mu);
    for (auto& rec : provisions) {
      if (rec.linkingURL == base + "link/" + id) {
        rec.linked = true;
        return text(200, "This agent is now linked to your account.\n");
      }
    }
    return text(404, "no such linking request\n");
  }

  net::Response begin(const net::Request& req) {
    newSessionRequest in;
    // The decode error is kept for later, because a 665 or 403 status and a raw body both take
    // precedence over it.
    Error decodeErr = json::decode(req.body, in);
    std::lock_guard lk(mu);
    const Behaviour& b = behaviour;
    // These two answers are unsigned and leave no session record. Other statuses, such as 500, go
    // on to the normal body and signature.
    if (b.beginStatus == 665 || b.beginStatus == 403) return text(b.beginStatus, "");
    std::string body;
    if (!b.beginRawBody.empty()) {
      body = b.beginRawBody;
    } else if (decodeErr) {
      return text(400, "bad request\n");
    } else {
      // The token is recorded as received, without being compared with the provisioned attempts.
      sessions.push_back({in.AuthToken, in.UUID, in.MyClientCert});
      sessionConfig out;
      auto now = std::chrono::system_clock::now();
      out.EndpointUUID = newRandomUUID();
      out.Expires = now + std::chrono::hours(24);
      for (const auto& [uri, weird] : b.relays) out.RelayList.push_back({uri, weird});
      out.CACerts = b.caCerts;
      // Only Now is skewed; Expires follows the real clock. A skew of 3600 s therefore leaves 23
      // hours between the two instead of 24.
      out.Now = now + b.clockSkew;
      out.Features = b.features;
      body = json::encode(out);
    }
    net::Response r = jsonResponse(b.beginStatus, body);
    if (!b.beginUnsigned) {
      // The signature covers exactly the body bytes being sent, so the body must not change after
      // this point.
      auto sig = signHex(signingKey, body);
      if (!sig) return text(500, sig.error().message());
      std::string s = *sig;
      if (b.beginShortSignature) s.pop_back();
      r.headers.set("quorvane-valid", s);
    }
    return r;
  }
};

Standin::Standin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before Impl is destroyed, since it uses Impl through a raw pointer and
// destroying a joinable std::thread terminates the program.
Standin::~Standin() { stop(); }

Result<std::unique_ptr<Standin>> Standin::start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->behaviour = opts.behaviour;
  auto key = readFile(opts.signingKeyFile.empty() ? labSigningKeyFile() : opts.signingKeyFile);
  if (!key) return fail(key.error());
  impl->signingKey = *key;

  auto ca = makeCA("quorvane stand-in CA");
  if (!ca) return fail(ca.error());
  impl->ca = *ca;
  // Clients that verify the server name must connect by one of these names or addresses.
  auto leaf = makeServerCert(*ca, {"localhost"}, {"127.0.0.1", "::1"});
  if (!leaf) return fail(leaf.error());
  if (!opts.caFile.empty()) {
    std::ofstream f(opts.caFile, std::ios::binary | std::ios::trunc);
    f << ca->certPEM;
    // A failed open also leaves the stream in a failed state, so this one check covers it.
    if (!f) return fail(Error::withDetail(ErrStandin, "cannot write " + opts.caFile));
  }

  net::TLSConfig tls;
  tls.alpn = {"http/1.1", "quorvane"};
  tls.certificate = net::TLSCertificate{leaf->certPEM, leaf->keyPEM};
  auto tctx = net::TLSContext::make(tls, net::TLSRole::Server);
  if (!tctx) return fail(tctx.error());

  auto l = TCPListener::listen(opts.listen);
  if (!l) return fail(l.error());
  impl->tcp = std::shared_ptr<TCPListener>(std::move(*l));
  auto hp = splitHostPort(opts.listen);
  std::string host = hp ? hp->first : "localhost";
  if (host.empty()) host = "localhost";
  // The port is taken from the bound listener rather than the option, so linking URLs carry the
  // port in use. An empty host becomes "localhost".
  impl->base = "https://" + joinHostPort(host, impl->tcp->port()) + "/";

  // Moving the unique_ptr into the Standin below leaves the Impl object where it is, so this
  // pointer stays valid.
  Impl* raw = impl.get();
  net::HTTPServerOptions sopts;
  sopts.readHeaderTimeout = std::chrono::seconds(10);
  sopts.idleTimeout = std::chrono::seconds(30);
  impl->server = std::make_unique<net::HTTPServer>([raw](net::Request& r) { return raw->handle(r); }, sopts);
  auto tcp = impl->tcp;
  auto listener = net::funcListener(
      [tcp, tctx = *tctx]() -> Result<ConnPtr> {
        auto c = tcp->accept();
        if (!c) return fail(c.error());
        auto t = net::TLSConn::server(*c, tctx);
        if (!t) return fail(t.error());
        return ConnPtr(*t);
      },
      [tcp] { tcp->close(); });
  impl->serveThread = std::thread([raw, listener] { raw->server->serve(listener); });
  return std::unique_ptr<Standin>(new Standin(std::move(impl)));
}

// Closing comes before joining, as the thread may be waiting for a connection. The joinable check
// lets the destructor call this again after an explicit stop.
void Standin::stop() {
  if (!impl_ || !impl_->server) return;
  impl_->server->close();
  impl_->tcp->close();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
}

uint16_t Standin::port() const { return impl_->tcp->port(); }
std::string Standin::baseURL() const { return impl_->base; }
const std::string& Standin::caPEM() const { return impl_->ca.certPEM; }

// Replaces the whole set of switches, so start from behaviour() to change just one. Attempts
// already recorded follow the new poll settings too.
void Standin::setBehaviour(Behaviour b) {
  std::lock_guard lk(impl_->mu);
  impl_->behaviour = std::move(b);
}
Behaviour Standin::behaviour() const {
  std::lock_guard lk(impl_->mu);
  return impl_->behaviour;
}
// This and the getters below return copies, so a caller's snapshot does not change as more
// requests arrive.
std::vector<ProvisionRecord> Standin::provisions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->provisions;
}
std::vector<SessionRecord> Standin::sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions;
}
std::vector<SeenRequest> Standin::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace qv::standin
