// printf-style formatting into std::string.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace qv {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

// Go's %q of a text: double-quoted with backslash escapes.
std::string quoted(std::string_view s);
// Lower-case hexadecimal of bytes.
std::string hexString(const void* data, size_t n);

// The pieces that Go's %q and JSON strings share; each adds its own
// escapes for the remaining control characters.
// The backslash escape of '"', '\\', '\n', '\r' or '\t'; nullptr for any
// other byte.
const char* commonEscape(unsigned char c);
// Appends the two lower-case hexadecimal digits of a byte.
void appendHexByte(std::string& out, unsigned char c);

}  // namespace qv
