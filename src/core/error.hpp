// Error values with a stable identity.
//
// An ErrorKind is a static object whose address is its identity; its text is
// the base message. An Error is either empty (success) or refers to a kind,
// carries its full text (base text, then ": " and detail for composites) and
// may name further errors it is also recognisable as (a wrapped cause, or a
// second classification such as "timeout"). Compare with is(), never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct ErrorKind {
  const char* text;
  explicit constexpr ErrorKind(const char* t) : text(t) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
};

class Error {
 public:
  Error() = default;
  // The base error itself: text is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): kinds convert freely

  // Composite "<base text>: <detail>".
  static Error withDetail(const ErrorKind& kind, std::string_view detail);
  // Composite "<base text>: <cause text>", recognisable as both.
  static Error wrap(const ErrorKind& kind, const Error& cause);
  // An error of `kind` whose whole text is `text` (for formats that do not
  // start with the base text).
  static Error withText(const ErrorKind& kind, std::string text);

  // Adds another identity this error is recognisable as.
  Error also(const Error& other) const;
  Error also(const ErrorKind& other) const { return also(Error(other)); }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const;
  const ErrorKind* kind() const { return rep_ ? rep_->kind : nullptr; }
  bool is(const ErrorKind& kind) const;
  // True when both refer to the same kind (or both are empty).
  bool sameKind(const Error& o) const { return kind() == o.kind(); }

 private:
  struct Rep {
    const ErrorKind* kind;
    std::string text;
    std::vector<Error> alsoIs;
  };
  std::shared_ptr<const Rep> rep_;
};

inline bool operator==(const Error& e, const ErrorKind& k) { return e.is(k); }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }

// Errors shared by every connection type.
extern const ErrorKind ErrEOF;          // "EOF"
extern const ErrorKind ErrTimeout;      // "i/o timeout"
extern const ErrorKind ErrClosed;       // "use of closed network connection"
extern const ErrorKind ErrCanceled;     // "context canceled"
extern const ErrorKind ErrDeadlineExceeded;  // "context deadline exceeded"
extern const ErrorKind ErrShortBuffer;  // "short buffer"
extern const ErrorKind ErrSystem;       // "system error" (text replaced by strerror)

// An operating-system error: "<op>: <strerror(errnum)>", kind ErrSystem.
// The errno value is kept for callers that must tell cases apart.
Error sysError(std::string_view op, int errnum);
int sysErrno(const Error& e);  // 0 when not a system error
const ErrorKind& errnoKind(int errnum);  // the identity of one errno value

}  // namespace qv
