// Multiplexer throughput (one stream and 16 at once, over an in-memory pipe
// and loopback TCP), cost per data frame, and stream open+close rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"
#include "common/process_usage.hpp"

namespace qv::mux {
namespace {

constexpr size_t kWriteSize = 1 << 20;  // one application write

struct Link {
  std::shared_ptr<Session> client, server;
};

Link pipeLink() {
  auto [a, b] = makePipe(1 << 20);
  return {Session::client(a), Session::server(b)};
}

Link tcpLink() {
  auto ln = TCPListener::listen("127.0.0.1:0");
  if (!ln) std::abort();
  std::shared_ptr<SocketConn> srv;
  std::thread acc([&] { srv = (*ln)->accept().value_or(nullptr); });
  auto c = dialTCP((*ln)->addr().str(), Context::background());
  acc.join();
  if (!c || !srv) std::abort();
  return {Session::client(*c), Session::server(srv)};
}

// Accepts every stream on `s` and reads each to its end, counting bytes.
class Sink {
 public:
  explicit Sink(std::shared_ptr<Session> s) : s_(std::move(s)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        auto st = s_->acceptStream();
        if (!st) return;
        readers_.emplace_back([this, st = *st] {
          std::vector<uint8_t> buf(256 * 1024);
          for (;;) {
            auto r = st->read(buf);
            if (!r) break;
            got_.fetch_add(*r, std::memory_order_relaxed);
          }
          st->close();
        });
      }
    });
  }
  ~Sink() {
    s_->close();
    acceptor_.join();
    for (auto& t : readers_) t.join();
  }
  void waitFor(uint64_t n) const {
    while (got_.load(std::memory_order_relaxed) < n) std::this_thread::yield();
  }

 private:
  std::shared_ptr<Session> s_;
  std::thread acceptor_;
  std::vector<std::thread> readers_;  // touched only by the acceptor until it ends
  std::atomic<uint64_t> got_{0};
};

// CPU time of the whole process (every task of both sessions), in µs.
double processCpuMicros() { return bench::processCpuSeconds() * 1e6; }

// Wall time per data frame, and CPU time of all tasks per data frame (the
// latter does not depend on how busy the machine is).
void report(benchmark::State& state, uint64_t bytes, double cpuMicros) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  double frames = static_cast<double>(bytes) / kMaxFrameData;
  state.counters["per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cpu_us_per_frame"] = cpuMicros / frames;
}

void runStreams(benchmark::State& state, Link link, int streams) {
  std::vector<uint8_t> data(kWriteSize, 0x5a);
  uint64_t sent = 0;
  double cpu = 0;
  {
    Sink sink(link.server);
    std::vector<StreamPtr> out;
    for (int i = 0; i < streams; ++i) out.push_back(link.client->openStream().value());
    double cpu0 = processCpuMicros();
    // One writing task per stream for the whole run; each round every
    // stream writes one buffer.
    std::barrier round(streams + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    if (streams > 1) {
      for (auto& st : out) {
        writers.emplace_back([&, st] {
          for (;;) {
            round.arrive_and_wait();
            if (stop) return;
            (void)st->write(data);
            round.arrive_and_wait();
          }
        });
      }
    }
    for (auto _ : state) {
      if (streams == 1) {
        if (!out[0]->write(data)) state.SkipWithError("write failed");
      } else {
        round.arrive_and_wait();
        round.arrive_and_wait();
      }
      sent += kWriteSize * static_cast<uint64_t>(streams);
    }
    if (streams > 1) {
      stop = true;
      round.arrive_and_wait();
      for (auto& t : writers) t.join();
    }
    sink.waitFor(sent);
    cpu = processCpuMicros() - cpu0;
    for (auto& st : out) st->close();
  }
  link.client->close();
  report(state, sent, cpu);
}

// The pipe alone, written in frame-sized pieces: the ceiling for the
// multiplexer over it.
void BM_PipeAlone(benchmark::State& state) {
  auto [a, b] = makePipe(1 << 20);
  std::atomic<uint64_t> got{0};
  std::thread reader([&, b = b] {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = b->read(buf);
      if (!r) return;
      got.fetch_add(*r, std::memory_order_relaxed);
    }
  });
  std::vector<uint8_t> frame(kHeaderSize + kMaxFrameData, 1);
  uint64_t sent = 0;
  double cpu0 = processCpuMicros();
  for (auto _ : state) {
    for (size_t i = 0; i < kWriteSize / kMaxFrameData; ++i) {
      (void)a->write(frame);
      sent += frame.size();
    }
  }
  while (got.load() < sent) std::this_thread::yield();
  double cpu = processCpuMicros() - cpu0;
  a->close();
  reader.join();
  report(state, sent, cpu);
}

void BM_OneStreamPipe(benchmark::State& state) { runStreams(state, pipeLink(), 1); }
void BM_16StreamsPipe(benchmark::State& state) { runStreams(state, pipeLink(), 16); }
void BM_OneStreamTCP(benchmark::State& state) { runStreams(state, tcpLink(), 1); }
void BM_16StreamsTCP(benchmark::State& state) { runStreams(state, tcpLink(), 16); }

void BM_OpenCloseStreams(benchmark::State& state) {
  Link link = pipeLink();
  std::thread peer([&] {
    for (;;) {
      auto st = link.server->acceptStream();
      if (!st) return;
      (*st)->close();
    }
  });
  double cpu0 = processCpuMicros();
  for (auto _ : state) {
    auto st = link.client->openStream();
    if (!st) {
      state.SkipWithError("open failed");
      break;
    }
    (*st)->close();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us_per_op"] = (processCpuMicros() - cpu0) / static_cast<double>(state.iterations());
  link.server->close();
  peer.join();
  link.client->close();
}

BENCHMARK(BM_PipeAlone)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OneStreamPipe)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_16StreamsPipe)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OneStreamTCP)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_16StreamsTCP)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OpenCloseStreams)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace qv::mux

BENCHMARK_MAIN();
