// Frames of 1228 bytes (a typical SCTP packet) through FCConn over one and
// over four TLS backend connections on loopback to the stand-in relay, with
// the plain TLS stream on the same path as the reference. Each iteration
// sends a batch and waits until the relay has counted all of it, so the
// rates are what arrived, not what was queued.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/log.hpp"
#include "net/tls.hpp"
#include "service/client_cert.hpp"
#include "standin/relay.hpp"
#include "tunnel/dialers.hpp"
#include "tunnel/fcconn.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/relay_tls.hpp"

namespace {

using namespace qv;
using namespace qv::tunnel;

constexpr size_t kFrame = 1228;
constexpr int kBatch = 4096;
constexpr const char* kUUID = "b3f1c2d4-0000-4000-8000-00000000bench";

standin::Relay& relay() {
  static std::unique_ptr<standin::Relay> r = [] {
    TLSCertificate cert;
    makeClientSSLCert(cert);
    setOurClientCert(cert);
    standin::RelayOptions o;
    o.mode = standin::RelayOptions::Mode::Count;
    auto rel = standin::Relay::start(o);
    if (!rel) fatalf("relay: %s", rel.error().message().c_str());
    setDialTLSCertPool(*net::CertPool::fromPEM((*rel)->caPEM()));
    return std::move(*rel);
  }();
  return *r;
}

void waitForRelay(uint64_t frames) {
  while (relay().stats().dataFrames < frames) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_PlainTLS(benchmark::State& state) {
  auto& r = relay();
  auto d = newOutboundTCPDialer("127.0.0.1", r.address(), kUUID);
  auto c = d->DialContext(Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  std::vector<uint8_t> payload(kFrame, 0x5a), wire;
  appendFrame(wire, payload);
  for (auto _ : state) {
    uint64_t base = r.stats().dataFrames;
    for (int i = 0; i < kBatch; ++i)
      if (!(*c)->write(wire)) state.SkipWithError("write failed");
    waitForRelay(base + kBatch);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kFrame);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  (*c)->close();
}

void BM_FCConn(benchmark::State& state) {
  auto& r = relay();
  std::vector<DialerPtr> ds;
  for (int i = 0; i < state.range(0); ++i) ds.push_back(newOutboundTCPDialer("127.0.0.1", r.address(), kUUID));
  FCConnOptions o;
  o.extremeDebugging = false;
  auto fc = FCConn::NewFrameConcatConn(ds, o);
  if (!fc) {
    state.SkipWithError("no backend connection");
    return;
  }
  // Every backend connection up before measuring.
  while (fc->establishedConnections() < state.range(0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<uint8_t> payload(kFrame, 0x5a);
  for (auto _ : state) {
    uint64_t base = r.stats().dataFrames;
    for (int i = 0; i < kBatch; ++i)
      if (!fc->write(payload)) state.SkipWithError("write failed");
    waitForRelay(base + kBatch);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kFrame);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  fc->close();
}

BENCHMARK(BM_PlainTLS)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FCConn)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
