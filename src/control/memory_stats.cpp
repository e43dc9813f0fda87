#include "control/memory_stats.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qv {

namespace {

// Lines of /proc/self/status that we report, and whether the kernel gives
// them in kB (converted to bytes) or as plain counts.
struct StatusField {
  const char* name;
  bool kilobytes;
};
constexpr StatusField kStatusFields[] = {
    {"VmPeak", true},  {"VmSize", true},   {"VmHWM", true},    {"VmRSS", true}, {"RssAnon", true},
    {"RssFile", true}, {"RssShmem", true}, {"VmData", true},   {"VmStk", true}, {"VmExe", true},
    {"VmLib", true},   {"VmPTE", true},    {"VmSwap", true},   {"Threads", false},
};

// The value after "Name:" on a /proc/self/status line, 0 when absent.
uint64_t statusValue(const std::string& text, const StatusField& f) {
  std::istringstream in(text);
  std::string line;
  const std::string key = std::string(f.name) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream v(line.substr(key.size()));
    uint64_t n = 0;
    if (!(v >> n)) return 0;
    return f.kilobytes ? n * 1024 : n;
  }
  return 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

MemoryStats readMemoryStats(const std::string& statusPath, const std::string& statmPath) {
  MemoryStats s;
  // The allocator's own view (all arenas together).
  struct mallinfo2 mi = ::mallinfo2();
  s.emplace_back("HeapAlloc", mi.uordblks + mi.hblkhd);
  s.emplace_back("HeapSys", mi.arena + mi.hblkhd);
  s.emplace_back("HeapInUse", mi.uordblks);
  s.emplace_back("HeapFree", mi.fordblks);
  s.emplace_back("HeapArena", mi.arena);
  s.emplace_back("HeapReleasable", mi.keepcost);
  s.emplace_back("FreeChunks", mi.ordblks);
  s.emplace_back("FastbinFreeChunks", mi.smblks);
  s.emplace_back("FastbinFreeBytes", mi.fsmblks);
  s.emplace_back("MmapRegions", mi.hblks);
  s.emplace_back("MmapBytes", mi.hblkhd);

  // The kernel's view.
  const std::string status = slurp(statusPath);
  for (const auto& f : kStatusFields) s.emplace_back(f.name, statusValue(status, f));

  // /proc/self/statm: size resident shared text lib data dt, in pages.
  uint64_t pages[6] = {};
  std::istringstream statm(slurp(statmPath));
  for (auto& p : pages) {
    if (!(statm >> p)) {
      p = 0;
      break;
    }
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  s.emplace_back("PageSize", page);
  s.emplace_back("StatmSize", pages[0] * page);
  s.emplace_back("StatmResident", pages[1] * page);
  s.emplace_back("StatmShared", pages[2] * page);
  s.emplace_back("StatmText", pages[3] * page);
  s.emplace_back("StatmData", pages[5] * page);
  return s;
}

std::string memoryStatsJSON(const MemoryStats& stats) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : stats) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;  // our own fixed names: nothing to escape
    out += "\":";
    out += std::to_string(v);
  }
  out += '}';
  return out;
}

}  // namespace qv
