#include "bgp/relay_env.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/exit.hpp"
#include "core/resident.hpp"

namespace qv::bgp {
namespace {

// The processors this process may run on. The affinity mask is grown until
// the kernel's fits (hosts with more than 1024 CPUs); the online count is
// the fallback.
int usableCPUs() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return count;
    if (rc != 0 && err != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

Result<SystemLoad> readSystemLoad() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return fail(sysError("sysinfo", errno));
  SystemLoad l;
  // The kernel's load averages are fixed point with 16 fractional bits.
  l.load1 = static_cast<double>(si.loads[0]) / 65536.0;
  l.cpus = usableCPUs();
  return l;
}

RelayEnv& relayEnv() {
  static RelayEnv env;
  return env;
}

void settleWorkerMemory() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::malloc_trim(0);
  dropCodePages();
}

void relayExit(const RelayEnv& env, int status) {
  if (env.exit) env.exit(status);
  // A hook that comes back has not ended anything; the process must end all
  // the same, since the caller cannot go on.
  exitProcess(status);
}

}  // namespace qv::bgp
