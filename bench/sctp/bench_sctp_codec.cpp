// The SCTP wire codec on the path of every datagram: the checksum of a
// full-size packet (table and fast path), parsing a DATA packet with its
// checksum verified, and building the same packet.
//
// A full-size packet here is 1228 bytes: 12 common header, 16 DATA header
// and 1200 bytes of user data (the association's largest fragment).
#include <benchmark/benchmark.h>

#include <memory>

#include "sctp/packet/codec.hpp"

namespace {

using namespace qv::sctp;

constexpr size_t kUserData = 1200;

packet makeDataPacket() {
  packet p;
  p.sourcePort = 5000;
  p.destinationPort = 5000;
  p.verificationTag = 0x12345678;
  auto d = std::make_shared<chunkPayloadData>();
  d->beginningFragment = d->endingFragment = true;
  d->tsn = 1000;
  d->streamIdentifier = 0;
  d->streamSequenceNumber = 7;
  d->payloadType = PayloadTypeWebRTCString;
  Bytes data(kUserData);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + 7);
  d->userData = SharedBytes(std::move(data));
  p.chunks.push_back(d);
  return p;
}

const Bytes& dataDatagram() {
  static const Bytes d = *makeDataPacket().marshal(true);
  return d;
}

void checksum(benchmark::State& state, crc32cImpl impl) {
  if (impl == crc32cImpl::hardware && !crc32cHardwareAvailable()) {
    state.SkipWithError("no SSE4.2 on this CPU");
    return;
  }
  const Bytes& d = dataDatagram();
  for (auto _ : state) benchmark::DoNotOptimize(generatePacketChecksum(d, impl));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  state.counters["bytes"] = double(d.size());
}

void BM_ChecksumTable(benchmark::State& state) { checksum(state, crc32cImpl::table); }
void BM_ChecksumFast(benchmark::State& state) { checksum(state, crc32cImpl::hardware); }

void BM_ParseDataPacket(benchmark::State& state) {
  // Like the association: one immutable buffer per datagram, parsed with the
  // checksum verified, records referring into it.
  const SharedBytes d = SharedBytes::copyOf(dataDatagram());
  for (auto _ : state) {
    packet p;
    qv::Error e = p.unmarshal(true, d);
    if (e) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(p.chunks.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_BuildDataPacket(benchmark::State& state) {
  const packet p = makeDataPacket();
  for (auto _ : state) {
    auto b = p.marshal(true);
    benchmark::DoNotOptimize(b->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dataDatagram().size()));
}

BENCHMARK(BM_ChecksumTable);
BENCHMARK(BM_ChecksumFast);
BENCHMARK(BM_ParseDataPacket);
BENCHMARK(BM_BuildDataPacket);

}  // namespace

BENCHMARK_MAIN();
