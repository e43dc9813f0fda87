#include "control/memory_stats.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "core/file.hpp"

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
uint64_t statusValue(std::string_view text, const StatusField& f) {
  const std::string key = std::string(f.name) + ":";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    std::string value(line.substr(key.size()));
    const char* p = value.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return 0;
    uint64_t n = std::strtoull(p, nullptr, 10);
    return f.kilobytes ? n * 1024 : n;
  }
  return 0;
}

std::string slurp(const std::string& path) {
  auto text = readWholeFile(path);
  return text ? std::move(*text) : std::string();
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
  const std::string statm = slurp(statmPath);
  const char* p = statm.c_str();
  for (auto& n : pages) {
    char* stop = nullptr;
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') break;
    n = std::strtoull(p, &stop, 10);
    p = stop;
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
