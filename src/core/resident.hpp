#pragma once
// A process's resident set, trimmed of code it no longer runs.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Unmaps from this process (not from the page cache) every page of program
// and library code it has touched so far; the code it runs afterwards comes
// back page by page on first use. The same for read-only data of files
// (constants, unwind tables). For a long-lived process whose start-up
// (flags, TLS handshakes, certificate checks, JSON) runs once and never
// again: its resident set then holds only the code of its steady work. Only
// read-only file mappings none of whose pages were ever written (a program's
// relocated read-only data was, and keeps its pages) are dropped, so no
// data is lost. Returns the bytes of address space dropped.
size_t dropCodePages();

// The mappings of a /proc/<pid>/smaps text that dropCodePages may drop
// (private, read-only, file-backed, no anonymous page), as [start, end)
// address pairs.
std::vector<std::pair<uintptr_t, uintptr_t>> codeMappings(std::string_view smaps);

}  // namespace qv
