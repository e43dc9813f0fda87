/*
 * Builds strings by formatting, quoting and hex encoding. strprintf passes its arguments to
 * vstrprintf, and quoted and hexString share appendHexByte for two-digit output.
 */
#include "core/strfmt.hpp"

#include <cstdio>
#include <string_view>

namespace qv {

std::string vstrprintf(const char* fmt, va_list ap) {
  // The first pass uses up its argument list, so it runs on a copy and leaves ap for a possible
  // second pass.
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // 255 characters fit beside the terminator; from 256 on the text is formatted again at its exact
  // size.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return s;
}

const char* commonEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[c >> 4];
  out += digits[c & 15];
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (const char* e = commonEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7f) {
      // Byte 0x1b becomes \x1b; bytes from 0x80 up are copied unchanged, so UTF-8 text stays
      // readable.
      out += "\\x";
      appendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string hexString(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) appendHexByte(out, p[i]);
  return out;
}

}  // namespace qv
