// What this machine charges for the two things the tunnel's CPU per GB
// depends on besides its own work: entering the kernel, and handing work to a
// thread that sleeps on a condition. On a virtual machine either can cost ten
// times what it costs on bare metal, so figures of the tunnel taken on two
// machines are only comparable beside these.
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/process_usage.hpp"

namespace {

using qv::bench::processCpuSeconds;

// The cheapest system call there is: the cost of the way in and out.
void BM_SystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemCall);

// Two threads pass a turn back and forth through a mutex and a condition
// variable, each sleeping until it is its turn: every pass wakes a sleeping
// thread, as a frame queue or a stream does for the thread behind it. Counts
// the CPU of both threads per pass (wake-up, the switch in and out, the
// sleeper's way back), not the time the passes take.
void BM_ThreadHandoff(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 1: the other thread's; 0: ours
  bool stop = false;
  std::thread other([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      cv.notify_one();
    }
  });
  const double cpu0 = processCpuSeconds();
  int64_t passes = 0;
  for (auto _ : state) {
    std::unique_lock lk(mu);
    turn = 1;
    cv.notify_one();
    cv.wait(lk, [&] { return turn == 0; });
    passes += 2;
  }
  const double cpu = processCpuSeconds() - cpu0;
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_one();
  other.join();
  state.counters["cpu_us_per_handoff"] = passes > 0 ? cpu * 1e6 / static_cast<double>(passes) : 0;
}
BENCHMARK(BM_ThreadHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
