// Shared fixtures: an embedded stand-in with a client that trusts its CA,
// and a raw TLS server for answers no well-behaved service would give.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/tcp.hpp"
#include "net/tls.hpp"
#include "service/http_client.hpp"
#include "standin/certs.hpp"
#include "standin/standin.hpp"
#include "test_util.hpp"

namespace qv::testing {

// Waits (in real time, bounded) until pred() holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options o;
    o.listen = "127.0.0.1:0";
    auto s = standin::Standin::start(o);
    ASSERT_TRUE(s) << s.error().message();
    standin_ = std::move(*s);
    auto pool = net::CertPool::fromPEM(standin_->caPEM());
    ASSERT_TRUE(pool);
    client_ = newServiceClient(newServiceTransport(*pool));
  }
  void TearDown() override {
    if (standin_) standin_->stop();
  }
  void behave(const std::function<void(standin::Behaviour&)>& change) {
    auto b = standin_->behaviour();
    change(b);
    standin_->setBehaviour(b);
  }
  std::string site() const { return standin_->baseURL(); }

  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<net::HTTPClient> client_;
};

// A TLS server on 127.0.0.1 whose handler gets each connection after the
// handshake and may write anything (or nothing) to it.
class RawTLSServer {
 public:
  using Handler = std::function<void(Conn& conn)>;
  explicit RawTLSServer(Handler h) : handler_(std::move(h)) {
    auto ca = standin::makeCA("raw test CA");
    auto leaf = standin::makeServerCert(*ca, {"localhost"}, {"127.0.0.1"});
    caPEM_ = ca->certPEM;
    net::TLSConfig cfg;
    cfg.alpn = {"http/1.1"};
    cfg.certificate = net::TLSCertificate{leaf->certPEM, leaf->keyPEM};
    tctx_ = *net::TLSContext::make(cfg, net::TLSRole::Server);
    listener_ = std::move(*TCPListener::listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
        auto t = net::tlsServer(*c, tctx_, ctx);
        if (!t) continue;
        std::lock_guard lk(mu_);
        conns_.push_back(*t);
        workers_.emplace_back([this, t = *t] {
          handler_(*t);
          t->close();
        });
      }
    });
  }
  // Closes every connection, so that handlers end, and waits for them.
  ~RawTLSServer() {
    listener_->close();
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->close();
    for (auto& w : workers_) w.join();
  }
  std::string url(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(listener_->port()) + "/" + path;
  }
  std::shared_ptr<net::HTTPClient> client() const {
    return newServiceClient(newServiceTransport(*net::CertPool::fromPEM(caPEM_)));
  }

  // Reads one request header (up to the blank line).
  static std::string readRequest(Conn& c) {
    std::string got;
    uint8_t b[4096];
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < (1 << 20)) {
      auto n = c.read(b);
      if (!n) break;
      got.append(reinterpret_cast<char*>(b), *n);
    }
    return got;
  }
  static void write(Conn& c, std::string_view s) { writeString(c, s); }

 private:
  Handler handler_;
  std::string caPEM_;
  std::shared_ptr<const net::TLSContext> tctx_;
  std::unique_ptr<TCPListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::testing
