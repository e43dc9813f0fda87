/*
 * Wraps the C library's regcomp and regexec; texts are copied into std::string first because both
 * need a terminating NUL.
 */
#include "core/posix_regex.hpp"

#include "core/log.hpp"

namespace qv {

const ErrorKind ErrRegexCompile("error parsing regexp");

Result<PosixRegex> PosixRegex::compile(std::string_view pattern) {
  PosixRegex r;
  r.pattern_.assign(pattern);
  if (r.pattern_.find('\0') != std::string::npos)
    return fail(Error::withDetail(ErrRegexCompile, "pattern holds a NUL byte"));
  // Until compilation succeeds this holds plain memory, without regfree; only then does re_ take
  // it over with the deleter that also frees the compiled form.
  auto re = std::make_unique<regex_t>();
  int rc = ::regcomp(re.get(), r.pattern_.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char buf[256];
    ::regerror(rc, re.get(), buf, sizeof buf);
    return fail(Error::withDetail(ErrRegexCompile, buf));
  }
  r.re_.reset(re.release());
  return r;
}

PosixRegex PosixRegex::mustCompile(std::string_view pattern) {
  auto r = compile(pattern);
  if (!r) fatalf("regexp: Compile(%s): %s", std::string(pattern).c_str(), r.error().message().c_str());
  return std::move(*r);
}

bool PosixRegex::matchString(std::string_view s) const {
  // re_ is null after a move, and such an object matches nothing.
  if (!re_ || s.find('\0') != std::string_view::npos) return false;
  std::string text(s);
  return ::regexec(re_.get(), text.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace qv
