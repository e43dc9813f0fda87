// printf-style formatting into std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace qv {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

// Go's %q of a text: double-quoted with backslash escapes.
std::string quoted(std::string_view s);
// Lower-case hexadecimal of bytes.
std::string hexString(const void* data, size_t n);

}  // namespace qv
