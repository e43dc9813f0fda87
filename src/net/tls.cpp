#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qv::net {

const ErrorKind ErrTLS("tls");
const ErrorKind ErrTLSVerify("tls: failed to verify certificate");
const ErrorKind ErrTLSConfig("tls: bad configuration");

namespace {

// The most ciphertext `n` bytes of plaintext become: records of at most 16 KiB
// of plaintext, each with its header, tag, type and padding (64 bytes leaves
// room to spare).
constexpr size_t maxCiphertext(size_t n) {
  constexpr size_t kMaxRecord = 16 * 1024, kRecordOverhead = 64;
  return n + (n / kMaxRecord + 1) * kRecordOverhead;
}

// The text of the oldest queued OpenSSL error (the root cause), and clears
// the queue. "" when the queue is empty.
std::string takeOpenSSLError() {
  unsigned long first = ERR_get_error();
  if (first == 0) return "";
  while (ERR_get_error() != 0) {
  }
  const char* reason = ERR_reason_error_string(first);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Error tlsError(std::string_view what) { return Error::withDetail(ErrTLS, what); }
Error configError(std::string_view what) { return Error::withDetail(ErrTLSConfig, what).also(ErrTLS); }

bool isIPLiteral(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memBuf(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Every certificate of a PEM text, in order.
Result<std::vector<X509*>> parsePEMCerts(std::string_view pem) {
  std::vector<X509*> out;
  auto bio = memBuf(pem);
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.push_back(x);
  }
  unsigned long e = ERR_peek_last_error();
  // Running off the end of the text is the normal way out.
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ERR_clear_error();
  std::string err = takeOpenSSLError();
  if (!err.empty() || out.empty()) {
    for (auto* x : out) X509_free(x);
    return fail(configError(err.empty() ? "no certificate found in PEM data" : "bad certificate PEM: " + err));
  }
  return out;
}

Bytes toDER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* cfg = static_cast<const TLSConfig*>(arg);
  if (cfg->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const auto& want : cfg->alpn) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void keyLogLine(const SSL* ssl, const char* line) {
  const auto* tc = static_cast<const TLSContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (tc && tc->config().keyLog) tc->config().keyLog(line);
}

// Verification callback for modes that take any peer certificate.
int acceptAnyCert(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// ---------------------------------------------------------------- CertPool

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

Error CertPool::appendPEM(std::string_view pem) {
  auto certs = parsePEMCerts(pem);
  if (!certs) return certs.error();
  for (auto* x : *certs) {
    if (X509_STORE_add_cert(store_, x) == 1) count_++;
    X509_free(x);
  }
  ERR_clear_error();
  return {};
}

Error CertPool::appendDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return configError("bad DER certificate: " + takeOpenSSLError());
  if (X509_STORE_add_cert(store_, x) == 1) count_++;
  X509_free(x);
  ERR_clear_error();
  return {};
}

size_t CertPool::size() const { return count_; }

Result<std::shared_ptr<CertPool>> CertPool::system() {
  auto p = std::make_shared<CertPool>();
  if (X509_STORE_set_default_paths(p->store_) != 1)
    return fail(configError("cannot load system roots: " + takeOpenSSLError()));
  ERR_clear_error();
  p->count_ = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(p->store_)));
  return p;
}

Result<std::shared_ptr<CertPool>> CertPool::fromPEM(std::string_view pem) {
  auto p = std::make_shared<CertPool>();
  if (auto e = p->appendPEM(pem)) return fail(e);
  return p;
}

// -------------------------------------------------------------- TLSContext

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TLSContext>> TLSContext::make(const TLSConfig& cfg, TLSRole role) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(role == TLSRole::Client ? TLS_client_method() : TLS_server_method());
  if (!ctx) return fail(configError("SSL_CTX_new: " + takeOpenSSLError()));
  std::shared_ptr<TLSContext> tc(new TLSContext(cfg, role, ctx));
  const TLSConfig& c = tc->cfg_;

  if (c.minVersion > c.maxVersion) return fail(configError("minimum version above maximum version"));
  SSL_CTX_set_min_proto_version(ctx, static_cast<int>(c.minVersion));
  SSL_CTX_set_max_proto_version(ctx, static_cast<int>(c.maxVersion));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_app_data(ctx, tc.get());
  if (c.keyLog) SSL_CTX_set_keylog_callback(ctx, keyLogLine);

  for (const auto& p : c.alpn)
    if (p.empty() || p.size() > 255) return fail(configError("bad application protocol " + p));

  if (c.certificate) {
    auto certs = parsePEMCerts(c.certificate->certPEM);
    if (!certs) return fail(certs.error());
    bool ok = SSL_CTX_use_certificate(ctx, (*certs)[0]) == 1;
    for (size_t i = 1; ok && i < certs->size(); i++) ok = SSL_CTX_add1_chain_cert(ctx, (*certs)[i]) == 1;
    for (auto* x : *certs) X509_free(x);
    if (!ok) return fail(configError("cannot use certificate: " + takeOpenSSLError()));
    auto kb = memBuf(c.certificate->keyPEM);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    if (!key) return fail(configError("bad private key PEM: " + takeOpenSSLError()));
    ok = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) return fail(configError("private key does not match certificate: " + takeOpenSSLError()));
  }

  if (role == TLSRole::Client) {
    if (!c.alpn.empty()) {
      std::string wire;
      for (const auto& p : c.alpn) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())) != 0)
        return fail(configError("cannot set application protocols"));
    }
    if (c.insecureSkipVerify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (c.rootCAs) {
        SSL_CTX_set1_cert_store(ctx, c.rootCAs->native());
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail(configError("cannot load system roots: " + takeOpenSSLError()));
      }
    }
  } else {
    if (!c.certificate) return fail(configError("a server needs a certificate"));
    SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, const_cast<TLSConfig*>(&tc->cfg_));
    int mode = SSL_VERIFY_NONE;
    SSL_verify_cb cb = nullptr;
    switch (c.clientAuth) {
      case ClientAuth::None:
        break;
      case ClientAuth::Request:
        mode = SSL_VERIFY_PEER;
        cb = acceptAnyCert;
        break;
      case ClientAuth::RequireAny:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        cb = acceptAnyCert;
        break;
      case ClientAuth::VerifyIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuth::RequireAndVerify:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_CTX_set_verify(ctx, mode, cb);
    if (c.clientAuth == ClientAuth::VerifyIfGiven || c.clientAuth == ClientAuth::RequireAndVerify) {
      if (c.clientCAs) {
        SSL_CTX_set1_cert_store(ctx, c.clientCAs->native());
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail(configError("cannot load system roots: " + takeOpenSSLError()));
      }
    }
  }
  ERR_clear_error();
  return std::shared_ptr<const TLSContext>(std::move(tc));
}

// ----------------------------------------------------------------- TLSConn

struct TLSConn::Impl {
  std::shared_ptr<const TLSContext> tctx;
  ConnPtr inner;
  // The SSL object reads ciphertext straight from inBuf[inPos, inEnd) and
  // writes it straight onto `out`, through a BIO of our own (cipherBIO):
  // no copy into and out of memory BIOs, which also zero-fill every time
  // they grow.
  SSL* ssl = nullptr;

  // Guards the SSL object, its BIO, `out`, `flushing` and the sticky errors.
  // Never held across I/O on the wrapped connection.
  mutable std::mutex mu;
  std::condition_variable flushed;
  std::string out;        // ciphertext waiting to be written
  std::string spare;      // the buffer of the last flush, kept for the next one
  static constexpr size_t kSpareLimit = 96 * 1024;  // a bulk write's buffer is not kept
  bool flushing = false;  // one task writes `out` to the wrapped connection at a time
  Error writeErr;         // the wrapped connection failed a write: every later write fails

  std::mutex hsMu;  // held while the handshake runs
  std::atomic<bool> hsDone{false};
  Error hsErr;  // guarded by hsMu, fixed once hsDone

  std::mutex readMu;   // one reader at a time (plain reads are not split across tasks)
  std::mutex writeMu;  // one writer at a time, so large writes are not interleaved
  Error readErr;       // sticky end of the read side (guarded by readMu)
  // Ciphertext read from the wrapped connection, not yet taken by the SSL
  // object: inBuf[inPos, inEnd), guarded by mu. Only fill() (one task at a
  // time: the handshake, then the reader) reads into the space after inEnd.
  // Not zero-filled: its pages become resident as ciphertext reaches them.
  static constexpr size_t kInBufSize = 32 * 1024;
  std::unique_ptr<uint8_t[]> inBuf = std::make_unique_for_overwrite<uint8_t[]>(kInBufSize);
  size_t inPos = 0, inEnd = 0;
  std::atomic<bool> closed{false};

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIO
  }

  // Writes `out` to the wrapped connection. With wait, returns only when
  // everything produced so far has been written (or writing failed); without,
  // leaves the work to a task that is writing already.
  Error flush(bool wait) {
    std::unique_lock lk(mu);
    if (flushing) {
      if (!wait) return {};
      flushed.wait(lk, [&] { return !flushing; });
    }
    while (!out.empty() && !writeErr) {
      flushing = true;
      // Two buffers take turns: ciphertext collects in one while the other
      // is written, and neither is reallocated for every record.
      std::string chunk = std::move(spare);
      chunk.clear();
      chunk.swap(out);
      lk.unlock();
      auto r = inner->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
      lk.lock();
      if (!r) writeErr = r.error();
      if (chunk.capacity() <= kSpareLimit) spare = std::move(chunk);
    }
    flushing = false;
    flushed.notify_all();
    return writeErr;
  }

  // Reads ciphertext from the wrapped connection into the SSL object.
  Error fill() {
    std::span<uint8_t> space;
    {
      std::lock_guard lk(mu);
      if (inPos == inEnd) {
        inPos = inEnd = 0;
      } else if (inPos > 0 && kInBufSize - inEnd < kInBufSize / 2) {
        std::memmove(inBuf.get(), inBuf.get() + inPos, inEnd - inPos);
        inEnd -= inPos;
        inPos = 0;
      }
      // The SSL object asks for more only when less than a record waits.
      if (inEnd == kInBufSize) return tlsError("record larger than the input buffer");
      space = std::span<uint8_t>(inBuf.get() + inEnd, kInBufSize - inEnd);
    }
    auto r = inner->read(space);
    if (!r) return r.error();
    std::lock_guard lk(mu);
    inEnd += *r;
    return {};
  }

  // Why an SSL call failed (caller holds mu and the failed call's result).
  Error sslFailure(int sslErr, const std::string& queued) {
    if (sslErr == SSL_ERROR_SSL) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK && queued.find("certificate verify failed") != std::string::npos)
        return Error::withDetail(ErrTLSVerify, X509_verify_cert_error_string(vr)).also(ErrTLS);
      return tlsError(queued.empty() ? "protocol error" : queued);
    }
    return tlsError(queued.empty() ? "internal error " + std::to_string(sslErr) : queued);
  }

  Error runHandshake() {
    for (;;) {
      int rc, err;
      std::string queued;
      {
        std::lock_guard lk(mu);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        if (rc != 1) queued = takeOpenSSLError();
      }
      Error fe = flush(true);  // alerts go out too
      if (rc == 1) return fe;
      if (err != SSL_ERROR_WANT_READ) {
        std::lock_guard lk(mu);
        return sslFailure(err, queued);
      }
      if (fe) return fe;
      if (auto e = fill()) {
        if (e.is(ErrEOF)) return Error::withDetail(ErrTLS, "handshake: EOF").also(ErrUnexpectedEOF);
        return e;
      }
    }
  }

  Error ensureHandshake() {
    if (hsDone.load(std::memory_order_acquire)) return hsErr;
    std::lock_guard lk(hsMu);
    if (!hsDone.load()) {
      hsErr = runHandshake();
      hsDone.store(true, std::memory_order_release);
    }
    return hsErr;
  }
};

TLSConn::TLSConn(ConnPtr inner, std::shared_ptr<const TLSContext> ctx)
    : inner_(std::move(inner)), impl_(std::make_unique<Impl>()) {
  impl_->tctx = std::move(ctx);
  impl_->inner = inner_;
}

TLSConn::~TLSConn() = default;

namespace {

// The BIO between an SSL object and its TLSConn::Impl. Every call comes from
// an SSL call, which runs under the Impl's mu.
int cipherWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* im = static_cast<TLSConn::Impl*>(BIO_get_data(b));
  im->out.append(data, len);
  *written = len;
  return 1;
}

int cipherRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* im = static_cast<TLSConn::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t avail = im->inEnd - im->inPos;
  if (avail == 0) {
    // Not the end of the stream: the caller wants more (fill()).
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  size_t n = std::min(len, avail);
  std::memcpy(data, im->inBuf.get() + im->inPos, n);
  im->inPos += n;
  *got = n;
  return 1;
}

long cipherCtrl(BIO* b, int cmd, long, void*) {
  auto* im = static_cast<TLSConn::Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(im->inEnd - im->inPos);
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* cipherBIO() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv ciphertext");
    if (bm && (BIO_meth_set_write_ex(bm, cipherWrite) != 1 || BIO_meth_set_read_ex(bm, cipherRead) != 1 ||
               BIO_meth_set_ctrl(bm, cipherCtrl) != 1)) {
      BIO_meth_free(bm);
      bm = nullptr;
    }
    return bm;
  }();
  return m;
}

Result<std::shared_ptr<TLSConn>> setUp(std::shared_ptr<TLSConn> c, TLSConn::Impl& im, bool client,
                                       const std::string& serverName) {
  ERR_clear_error();
  im.ssl = SSL_new(im.tctx->native());
  if (!im.ssl) return fail(configError("SSL_new: " + takeOpenSSLError()));
  const BIO_METHOD* method = cipherBIO();
  BIO* b = method ? BIO_new(method) : nullptr;
  if (!b) return fail(configError("BIO_new: " + takeOpenSSLError()));
  BIO_set_data(b, &im);
  BIO_set_init(b, 1);
  // One BIO both ways (SSL_set_bio takes the second reference itself).
  SSL_set_bio(im.ssl, b, b);
  if (client) {
    const TLSConfig& cfg = im.tctx->config();
    std::string name = serverName.empty() ? cfg.serverName : serverName;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() && !cfg.insecureSkipVerify)
      return fail(configError("either ServerName or InsecureSkipVerify must be specified"));
    if (!name.empty()) {
      bool ip = isIPLiteral(name);
      if (!ip && SSL_set_tlsext_host_name(im.ssl, name.c_str()) != 1)
        return fail(configError("bad server name " + name));
      if (!cfg.insecureSkipVerify) {
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(im.ssl), name.c_str())
                    : SSL_set1_host(im.ssl, name.c_str());
        if (ok != 1) return fail(configError("bad server name " + name));
      }
    }
    SSL_set_connect_state(im.ssl);
  } else {
    SSL_set_accept_state(im.ssl);
  }
  return c;
}

}  // namespace

Result<std::shared_ptr<TLSConn>> TLSConn::client(ConnPtr inner, std::shared_ptr<const TLSContext> ctx,
                                                 const std::string& serverName) {
  if (!ctx || ctx->role() != TLSRole::Client) return fail(configError("not a client context"));
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(inner), std::move(ctx)));
  return setUp(c, *c->impl_, true, serverName);
}

Result<std::shared_ptr<TLSConn>> TLSConn::server(ConnPtr inner, std::shared_ptr<const TLSContext> ctx) {
  if (!ctx || ctx->role() != TLSRole::Server) return fail(configError("not a server context"));
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(inner), std::move(ctx)));
  return setUp(c, *c->impl_, false, "");
}

Error TLSConn::handshake(const ContextPtr& ctx) {
  if (!ctx) return impl_->ensureHandshake();
  if (ctx->done() && !impl_->hsDone) {
    Error e = ctx->err();
    if (e.is(ErrDeadlineExceeded)) e = e.also(ErrTimeout);
    return e;
  }
  ConnPtr inner = inner_;
  uint64_t hook = ctx->onCancel([inner] { inner->close(); });
  Error e = impl_->ensureHandshake();
  ctx->removeOnCancel(hook);
  if (ctx->done()) {
    // The context may have closed the connection under the handshake: the
    // connection is gone whatever the handshake says; report why.
    Error why = ctx->err();
    if (why.is(ErrDeadlineExceeded)) why = why.also(ErrTimeout);
    return e ? why.also(e) : why;
  }
  return e;
}

bool TLSConn::handshakeComplete() const { return impl_->hsDone.load() && !impl_->hsErr; }

Result<size_t> TLSConn::read(std::span<uint8_t> buf) {
  Impl& im = *impl_;
  if (im.closed) return fail(ErrClosed);
  if (auto e = im.ensureHandshake()) return fail(e);
  if (buf.empty()) return 0;
  std::lock_guard rl(im.readMu);
  if (im.readErr) return fail(im.readErr);
  for (;;) {
    if (im.closed) return fail(ErrClosed);
    int n, err;
    std::string queued;
    bool pendingInput;
    {
      std::lock_guard lk(im.mu);
      ERR_clear_error();
      size_t want = std::min(buf.size(), static_cast<size_t>(1 << 30));
      n = SSL_read(im.ssl, buf.data(), static_cast<int>(want));
      err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(im.ssl, n);
      if (n <= 0) queued = takeOpenSSLError();
      pendingInput = im.inPos < im.inEnd || SSL_has_pending(im.ssl) == 1;
    }
    // Post-handshake replies (key updates) go out with the next write, or now.
    im.flush(false);
    if (n > 0) return static_cast<size_t>(n);
    if (err == SSL_ERROR_ZERO_RETURN) {
      im.readErr = ErrEOF;
      return fail(ErrEOF);
    }
    if (err != SSL_ERROR_WANT_READ) {
      std::lock_guard lk(im.mu);
      im.readErr = im.sslFailure(err, queued);
      return fail(im.readErr);
    }
    if (auto e = im.fill()) {
      if (im.closed) return fail(ErrClosed);
      if (e.is(ErrEOF)) {
        // The stream ended without close_notify: a clean end between
        // records reads as EOF, one in the middle of a record as truncation.
        im.readErr = pendingInput ? Error(ErrUnexpectedEOF) : Error(ErrEOF);
        return fail(im.readErr);
      }
      if (!e.is(ErrTimeout)) im.readErr = e;  // a passed deadline may be extended
      return fail(e);
    }
  }
}

Result<size_t> TLSConn::write(std::span<const uint8_t> buf) {
  Impl& im = *impl_;
  if (im.closed) return fail(ErrClosed);
  if (auto e = im.ensureHandshake()) return fail(e);
  std::lock_guard wl(im.writeMu);
  size_t done = 0;
  // A large write goes out in pieces whose ciphertext fits the buffers that
  // are kept between writes: a bulk writer then reuses the same two buffers
  // instead of growing a fresh one (and, above malloc's mapping threshold,
  // faulting in fresh pages and unmapping them) for every write.
  constexpr size_t kChunk = 64 * 1024;
  static_assert(maxCiphertext(kChunk) <= Impl::kSpareLimit);
  while (done < buf.size()) {
    size_t n = std::min(kChunk, buf.size() - done);
    {
      std::lock_guard lk(im.mu);
      if (im.writeErr) return fail(im.writeErr);
      im.out.reserve(im.out.size() + maxCiphertext(n));
      ERR_clear_error();
      int rc = SSL_write(im.ssl, buf.data() + done, static_cast<int>(n));
      if (rc <= 0) {
        int err = SSL_get_error(im.ssl, rc);
        std::string q = takeOpenSSLError();
        im.writeErr = im.sslFailure(err, q);
        return fail(im.writeErr);
      }
    }
    if (auto e = im.flush(true)) return fail(im.closed ? Error(ErrClosed) : e);
    done += n;
  }
  return done;
}

Error TLSConn::close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return ErrClosed;
  // A best-effort close_notify, unless a write is under way (the wrapped
  // connection may be stuck; closing must not wait for it).
  std::string notify;
  if (im.hsDone.load() && !im.hsErr) {
    std::unique_lock lk(im.mu);
    if (!im.flushing && !im.writeErr) {
      ERR_clear_error();
      SSL_shutdown(im.ssl);
      ERR_clear_error();
      notify.swap(im.out);
      im.flushing = true;
    }
  }
  if (!notify.empty()) {
    inner_->setWriteDeadline(std::chrono::steady_clock::now() + 1s);
    (void)inner_->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(notify.data()), notify.size()));
  }
  {
    std::lock_guard lk(im.mu);
    if (!notify.empty()) im.flushing = false;
    im.flushed.notify_all();
  }
  return inner_->close();
}

Error TLSConn::setReadDeadline(TimePoint t) { return inner_->setReadDeadline(t); }
Error TLSConn::setWriteDeadline(TimePoint t) { return inner_->setWriteDeadline(t); }
Addr TLSConn::localAddr() const { return inner_->localAddr(); }
Addr TLSConn::remoteAddr() const { return inner_->remoteAddr(); }

std::string TLSConn::negotiatedProtocol() const {
  std::lock_guard lk(impl_->mu);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
}

std::optional<TLSVersion> TLSConn::version() const {
  if (!handshakeComplete()) return std::nullopt;
  std::lock_guard lk(impl_->mu);
  int v = SSL_version(impl_->ssl);
  if (v == TLS1_3_VERSION) return TLSVersion::TLS13;
  if (v == TLS1_2_VERSION) return TLSVersion::TLS12;
  return std::nullopt;
}

Bytes TLSConn::peerCertificate() const {
  std::lock_guard lk(impl_->mu);
  X509* x = SSL_get0_peer_certificate(impl_->ssl);
  return x ? toDER(x) : Bytes{};
}

std::vector<Bytes> TLSConn::peerCertificates() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Bytes> out;
  X509* leaf = SSL_get0_peer_certificate(impl_->ssl);
  if (!leaf) return out;
  out.push_back(toDER(leaf));
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(impl_->ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* x = sk_X509_value(chain, i);
    if (X509_cmp(x, leaf) == 0) continue;  // clients see the leaf in the chain too
    out.push_back(toDER(x));
  }
  return out;
}

std::string TLSConn::requestedServerName() const {
  std::lock_guard lk(impl_->mu);
  const char* n = SSL_get_servername(impl_->ssl, TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

// ------------------------------------------------------------- convenience

Result<TLSConnPtr> tlsClient(ConnPtr inner, std::shared_ptr<const TLSContext> tctx, const ContextPtr& ctx,
                             const std::string& serverName) {
  auto c = TLSConn::client(inner, std::move(tctx), serverName);
  if (!c) {
    inner->close();
    return fail(c.error());
  }
  if (auto e = (*c)->handshake(ctx)) {
    inner->close();
    return fail(e);
  }
  return *c;
}

Result<TLSConnPtr> tlsClient(ConnPtr inner, const TLSConfig& cfg, const ContextPtr& ctx) {
  auto tctx = TLSContext::make(cfg, TLSRole::Client);
  if (!tctx) {
    inner->close();
    return fail(tctx.error());
  }
  return tlsClient(std::move(inner), *tctx, ctx);
}

Result<TLSConnPtr> tlsServer(ConnPtr inner, std::shared_ptr<const TLSContext> tctx, const ContextPtr& ctx) {
  auto c = TLSConn::server(inner, std::move(tctx));
  if (!c) {
    inner->close();
    return fail(c.error());
  }
  if (auto e = (*c)->handshake(ctx)) {
    inner->close();
    return fail(e);
  }
  return *c;
}

std::string derToPEM(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    ERR_clear_error();
    return "";
  }
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  return out;
}

std::string certCommonName(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    ERR_clear_error();
    return "";
  }
  char buf[256] = {0};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace qv::net
