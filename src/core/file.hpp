#pragma once
// Whole-file reads without iostreams (which would pull the C++ locale
// machinery into the program).
#include <string>

#include "core/error.hpp"

namespace qv {

// Reading or replacing something that is not a regular file.
extern const ErrorKind ErrNotRegularFile;

// The whole contents of the regular file at `path` (a link to one is
// followed). A FIFO planted at the path does not block the caller: it and
// every other non-regular file fail with ErrNotRegularFile, a directory
// with EISDIR.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace qv
