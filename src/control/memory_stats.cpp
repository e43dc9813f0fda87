#include "control/memory_stats.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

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

// The unsigned decimal number after any blanks from text[at]; `at` moves
// past it.
std::optional<uint64_t> nextNumber(std::string_view text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
  if (ec != std::errc()) return std::nullopt;
  at = static_cast<size_t>(end - text.data());
  return n;
}

// The value after "Name:" on a /proc/self/status line, 0 when absent.
uint64_t statusValue(std::string_view text, const StatusField& f) {
  const std::string key = std::string(f.name) + ":";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    size_t pos = key.size();
    auto n = nextNumber(line, pos);
    if (!n) return 0;
    return f.kilobytes ? *n * 1024 : *n;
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
  size_t at = 0;
  for (auto& n : pages) {
    auto v = nextNumber(statm, at);
    if (!v) break;
    n = *v;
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

size_t HeapKeeper::currentFreeHeap() { return ::mallinfo2().fordblks; }

bool HeapKeeper::look(size_t freeBytes) {
  // Free memory taken into use again since the last hand-back lowers the
  // baseline: freed anew, it is resident again.
  baseline_ = std::min(baseline_, freeBytes);
  if (freeBytes - baseline_ <= threshold_) return false;
  ::malloc_trim(0);
  baseline_ = freeBytes;
  return true;
}

void keepHeapTidy(Clock& clock) {
  HeapKeeper keeper(kHeapTidyThreshold);
  for (;;) {
    clock.sleepFor(kHeapTidyInterval);
    keeper.look();
  }
}

}  // namespace qv
