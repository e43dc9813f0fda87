// The process's memory use as the control server's "/status" reports it:
// what the allocator holds (mallinfo2) and what the kernel accounts to the
// process (/proc/self/status, /proc/self/statm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace qv {

// Named figures in a fixed order; every key is always present (0 when the
// source does not report it). Sizes are in bytes.
using MemoryStats = std::vector<std::pair<std::string, uint64_t>>;

// Reads the figures now. The /proc paths are parameters so tests can feed
// their own files.
MemoryStats readMemoryStats(const std::string& statusPath = "/proc/self/status",
                            const std::string& statmPath = "/proc/self/statm");

// One JSON object with the figures as numbers, keys in the order above,
// no indentation.
std::string memoryStatsJSON(const MemoryStats& stats);

// A burst of traffic leaves freed buffers scattered through the allocator's
// arenas, still resident. The allocator goes on counting pages it has handed
// back as free, so what matters is how much more lies free than after the
// last hand-back: once that passes `threshold`, the pages go back to the
// system.
class HeapKeeper {
 public:
  explicit HeapKeeper(size_t threshold) : threshold_(threshold) {}
  // Looks at the allocator's free bytes now; true when it handed pages back.
  bool look() { return look(currentFreeHeap()); }
  // The same with the free bytes given (for tests).
  bool look(size_t freeBytes);
  // Free bytes in the allocator's arenas now.
  static size_t currentFreeHeap();

 private:
  size_t threshold_;
  size_t baseline_ = 0;  // free bytes right after the last hand-back
};

// How often the agent looks, and how much free memory it lets lie.
inline constexpr Duration kHeapTidyInterval = std::chrono::seconds(5);
inline constexpr size_t kHeapTidyThreshold = 512 * 1024;

// The agent's heap keeper: a HeapKeeper's look every interval, for the life
// of the process.
[[noreturn]] void keepHeapTidy(Clock& clock);

}  // namespace qv
