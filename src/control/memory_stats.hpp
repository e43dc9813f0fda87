// The process's memory use as the control server's "/status" reports it:
// what the allocator holds (mallinfo2) and what the kernel accounts to the
// process (/proc/self/status, /proc/self/statm).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace qv
