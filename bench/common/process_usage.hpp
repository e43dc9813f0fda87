// What this whole process has spent so far, every thread counted (those
// that ended too): the benchmarks take the difference over a run.
#pragma once

#include <sys/resource.h>

#include <ctime>

namespace qv::bench {

// CPU seconds, user and system.
inline double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Voluntary context switches: a thread gave up the CPU to wait (for data,
// for room, for a wake-up). /proc/self/status shows the main thread's only.
inline double processVoluntaryContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw);
}

}  // namespace qv::bench
