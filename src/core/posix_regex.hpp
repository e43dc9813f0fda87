// POSIX extended regular expressions (<regex.h>), leftmost-longest matching.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv {

// "error parsing regexp": the pattern does not compile.
extern const ErrorKind ErrRegexCompile;

class PosixRegex {
 public:
  // Compiles an extended regular expression; fails with ErrRegexCompile and
  // the library's message.
  static Result<PosixRegex> compile(std::string_view pattern);
  // Compiles or ends the process (for patterns fixed in the program).
  static PosixRegex mustCompile(std::string_view pattern);

  PosixRegex(PosixRegex&&) noexcept = default;
  PosixRegex& operator=(PosixRegex&&) noexcept = default;

  // True when the pattern matches somewhere in s. A text holding a NUL byte
  // never matches (the C interface would only see the part before it).
  bool matchString(std::string_view s) const;
  const std::string& pattern() const { return pattern_; }

 private:
  PosixRegex() = default;
  struct Free {
    void operator()(regex_t* r) const {
      ::regfree(r);
      delete r;
    }
  };
  // Kept on the heap: the compiled form is never moved in memory.
  std::unique_ptr<regex_t, Free> re_;
  std::string pattern_;
};

}  // namespace qv
