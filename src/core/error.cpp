/*
 * Builds immutable error values that are told apart by the address of a kind object. Each factory
 * fills a fresh shared representation with a kind, a full text and a list of further errors, and
 * an unset pointer means success. is() walks that list recursively, so a wrapped cause or an added
 * identity is found at any depth. System errors take their kind from a locked table keyed by errno
 * and gain ErrSystem as a second identity, which sysErrno tests before it searches for the number.
 */
#include "core/error.hpp"

#include <cstring>
#include <map>
#include <mutex>

namespace qv {

const ErrorKind ErrEOF("EOF");
const ErrorKind ErrTimeout("i/o timeout");
const ErrorKind ErrClosed("use of closed network connection");
const ErrorKind ErrCanceled("context canceled");
const ErrorKind ErrDeadlineExceeded("context deadline exceeded");
const ErrorKind ErrShortBuffer("short buffer");
const ErrorKind ErrSystem("system error");

namespace {
const std::string kEmpty;
}  // namespace

// One kind per errno value, so system errors keep their identity too. The
// tables are never destroyed: errors made from them may be held, and new
// ones made, by threads still running while the process exits.
const ErrorKind& errnoKind(int errnum) {
  static auto& mu = *new std::mutex;
  static auto& kinds = *new std::map<int, std::unique_ptr<ErrorKind>>;
  static auto& texts = *new std::map<int, std::string>;
  std::lock_guard lk(mu);
  auto it = kinds.find(errnum);
  if (it != kinds.end()) return *it->second;
  char buf[256];
  const char* t = strerror_r(errnum, buf, sizeof buf);
  // The kind keeps a bare char pointer, so the text must live in a map whose nodes do not move;
  // buf is gone after this call.
  texts[errnum] = t;
  auto k = std::make_unique<ErrorKind>(texts[errnum].c_str());
  auto& ref = *k;
  kinds[errnum] = std::move(k);
  return ref;
}

Error::Error(const ErrorKind& kind) : rep_(std::make_shared<Rep>(Rep{&kind, kind.text, {}})) {}

Error Error::withDetail(const ErrorKind& kind, std::string_view detail) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{&kind, std::string(kind.text) + ": " + std::string(detail), {}});
  return e;
}

Error Error::wrap(const ErrorKind& kind, const Error& cause) {
  Error e;
  std::vector<Error> also;
  if (cause) also.push_back(cause);
  e.rep_ = std::make_shared<Rep>(Rep{&kind, std::string(kind.text) + ": " + cause.message(), std::move(also)});
  return e;
}

Error Error::withText(const ErrorKind& kind, std::string text) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{&kind, std::move(text), {}});
  return e;
}

Error Error::also(const Error& other) const {
  if (!rep_) return other;
  Error e;
  // Works on a copy, because the representation is const and may be shared with other holders of
  // this error.
  auto rep = std::make_shared<Rep>(*rep_);
  if (other) rep->alsoIs.push_back(other);
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const { return rep_ ? rep_->text : kEmpty; }

bool Error::is(const ErrorKind& kind) const {
  if (!rep_) return false;
  if (rep_->kind == &kind) return true;
  for (const auto& a : rep_->alsoIs)
    if (a.is(kind)) return true;
  return false;
}

Error sysError(std::string_view op, int errnum) {
  const ErrorKind& k = errnoKind(errnum);
  std::string text = op.empty() ? std::string(k.text) : std::string(op) + ": " + k.text;
  return Error::withText(k, std::move(text)).also(ErrSystem);
}

int sysErrno(const Error& e) {
  if (!e.is(ErrSystem)) return 0;
  // Find the errno whose kind this is.
  for (int n = 1; n < 134; ++n)
    if (e.is(errnoKind(n))) return n;
  // A system error whose number lies outside 1 to 133 also ends here.
  return 0;
}

}  // namespace qv
