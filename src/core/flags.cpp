/*
 * Parses command-line arguments into variables owned by the caller and formats the flag list. Each
 * typed registration stores the default in the caller's variable and wraps a pointer to it in a
 * FlagValue, which converts between text and the variable. parse copies the arguments into rest_
 * and lets parseOne consume them from the front until it meets a non-flag, a help request or an
 * error; after success, what is left are the positional arguments. parseOrExit adds printing and
 * the exit status. Parsing writes through raw pointers, so the bound variables must still exist
 * then.
 */
#include "core/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/strfmt.hpp"

namespace qv {
namespace {

const ErrorKind ErrFlagParse("parse error");
const ErrorKind ErrFlagRange("value out of range");

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error set(std::string_view text) override {
    bool b;
    // Parses into a local first, so a bad text leaves the bound variable as it was.
    if (!parseGoBool(text, b)) return ErrFlagParse;
    *p_ = b;
    return {};
  }
  std::string str() const override { return *p_ ? "true" : "false"; }
  bool isBool() const override { return true; }
  std::string_view typeName() const override { return ""; }
  std::string zeroText() const override { return "false"; }

 private:
  bool* p_;
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string str() const override { return *p_; }
  std::string_view typeName() const override { return "string"; }
  std::string zeroText() const override { return ""; }

 private:
  std::string* p_;
};

class Int64Value final : public FlagValue {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  Error set(std::string_view text) override {
    int64_t n = 0;
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc::result_out_of_range) return ErrFlagRange;
    // ptr must have reached the end, which rejects trailing characters as in "12x". The bound
    // variable is written after both checks.
    if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return ErrFlagParse;
    *p_ = n;
    return {};
  }
  std::string str() const override { return std::to_string(*p_); }
  std::string_view typeName() const override { return "int"; }
  std::string zeroText() const override { return "0"; }

 private:
  int64_t* p_;
};

// Durations as a number and a unit: "1.5s", "300ms", "2h45m"; units ns, us,
// ms, s, m, h. Printed in the largest unit that shows the value exactly.
class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  // Adds up pairs of number and unit in nanoseconds: "1.5s" gives 1.5 * 1e9 = 1500000000. The sign
  // is taken off first and applies to the whole sum, so "-2h45m" is minus 9900 seconds.
  Error set(std::string_view text) override {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit.
    if (s == "0") {
      *p_ = Duration::zero();
      return {};
    }
    if (s.empty()) return ErrFlagParse;
    long double total = 0;
    while (!s.empty()) {
      size_t i = 0;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
      if (i == 0) return ErrFlagParse;
      std::string num(s.substr(0, i));
      if (num == ".") return ErrFlagParse;
      s.remove_prefix(i);
      size_t j = 0;
      while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      // The unit runs up to the next digit or dot, so "1h30m" splits into "1h" and "30m". A
      // missing unit is empty here, matches no case below and fails.
      std::string_view unit = s.substr(0, j);
      s.remove_prefix(j);
      long double scale;
      if (unit == "ns") scale = 1;
      else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
      else if (unit == "ms") scale = 1e6;
      else if (unit == "s") scale = 1e9;
      else if (unit == "m") scale = 60e9;
      else if (unit == "h") scale = 3600e9;
      else return ErrFlagParse;
      char* end = nullptr;
      long double v = std::strtold(num.c_str(), &end);
      // Catches numbers such as "1.2.3", where strtold stops at the second dot.
      if (end != num.c_str() + num.size()) return ErrFlagParse;
      total += v * scale;
    }
    // Checked before the cast, because converting a floating value that does not fit the integer
    // type is undefined.
    if (total > static_cast<long double>(INT64_MAX)) return ErrFlagRange;
    // The cast drops fractions of a nanosecond, so "1.5ns" is stored as 1.
    int64_t ns = static_cast<int64_t>(total);
    *p_ = Duration(neg ? -ns : ns);
    return {};
  }
  std::string str() const override {
    int64_t ns = p_->count();
    if (ns == 0) return "0s";
    std::string sign = ns < 0 ? "-" : "";
    // Negating the smallest int64 directly would overflow, so one is added before the negation and
    // again afterwards in unsigned arithmetic.
    uint64_t a = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    if (a < 1000) return sign + std::to_string(a) + "ns";
    if (a < 1000000) return sign + trimmed(a, 1000) + "\xC2\xB5s";
    if (a < 1000000000) return sign + trimmed(a, 1000000) + "ms";
    std::string out = sign;
    // From one second upwards the value is split into parts: 9900 seconds give h = 2, m = 45 and
    // no remainder, printed as "2h45m0s". Minutes are shown whenever hours are, even when they are
    // 0.
    uint64_t h = a / 3600000000000ULL;
    uint64_t rem = a % 3600000000000ULL;
    uint64_t m = rem / 60000000000ULL;
    rem %= 60000000000ULL;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += trimmed(rem, 1000000000) + "s";
    return out;
  }
  std::string_view typeName() const override { return "duration"; }
  std::string zeroText() const override { return "0s"; }

 private:
  // Writes v / unit as a decimal; unit must be a power of ten. The remainder is padded to the
  // unit's width before trailing zeros go: 1050000 with unit 1000000 leaves 50000, padded to
  // "050000" and cut to "05", giving "1.05".
  static std::string trimmed(uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    uint64_t frac = v % unit;
    if (frac == 0) return out;
    std::string f = std::to_string(frac);
    f.insert(0, std::to_string(unit).size() - 1 - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return out + "." + f;
  }
  Duration* p_;
};

// Loops because write may accept just part of the text; an error ends the output silently.
void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<FlagValue> value;
  // The default as text, captured at registration, because value->str() changes once parsing
  // stores something.
  std::string defText;
  // True once a value from the command line was stored, even one equal to the default.
  bool set = false;
};

bool parseGoBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// Takes the default from v->str(), so the bound variable must already hold it; the typed helpers
// assign it before calling this.
void FlagSet::var(std::unique_ptr<FlagValue> v, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->defText = v->str();
  f->value = std::move(v);
  // A second registration of a name replaces the first.
  for (auto& old : flags_) {
    if (old->name == f->name) {
      old = std::move(f);
      return;
    }
  }
  flags_.push_back(std::move(f));
}

void FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  var(std::make_unique<Int64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::durationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  var(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

FlagSet::Flag* FlagSet::lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

bool FlagSet::isSet(std::string_view name) const {
  const Flag* f = lookup(name);
  return f != nullptr && f->set;
}

// Takes one flag, and its value if it needs one, off the front of rest_. An argument with bad
// syntax stays there, whereas an unknown flag or one with a bad value has already been removed
// when the error is returned.
int FlagSet::parseOne(std::string& err) {
  if (rest_.empty()) return 0;
  const std::string s = rest_.front();
  // A lone "-", an empty argument and anything without a leading dash end the flags and remain in
  // rest_.
  if (s.size() < 2 || s[0] != '-') return 0;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest_.erase(rest_.begin());
      return 0;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x", where no name follows the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = "bad flag syntax: " + s;
    return -2;
  }
  rest_.erase(rest_.begin());
  bool hasValue = false;
  std::string value;
  // The first '=' splits, so "-a=b=c" carries the value "b=c". "-a=" carries an empty value, which
  // still counts as given.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  Flag* f = lookup(name);
  if (f == nullptr) {
    if (name == "help" || name == "h") return -1;
    err = "flag provided but not defined: -" + name;
    return -2;
  }
  // A boolean never takes the next argument: with "-v false" the flag becomes true and "false"
  // stays in rest_.
  if (f->value->isBool()) {
    if (hasValue) {
      if (auto e = f->value->set(value)) {
        err = strprintf("invalid boolean value %s for -%s: %s", quoted(value).c_str(), name.c_str(),
                        e.message().c_str());
        return -2;
      }
    } else {
      (void)f->value->set("true");
    }
  } else {
    if (!hasValue && !rest_.empty()) {
      hasValue = true;
      value = rest_.front();
      rest_.erase(rest_.begin());
    }
    if (!hasValue) {
      err = "flag needs an argument: -" + name;
      return -2;
    }
    if (auto e = f->value->set(value)) {
      err = strprintf("invalid value %s for flag -%s: %s", quoted(value).c_str(), name.c_str(), e.message().c_str());
      return -2;
    }
  }
  f->set = true;
  return 1;
}

// Starts again from a fresh copy of args. When a later flag fails, the values of the flags before
// it have already been stored.
FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  rest_ = args;
  while (true) {
    std::string err;
    int r = parseOne(err);
    if (r == 1) continue;
    if (r == 0) return {Outcome::Parsed, {}};
    if (r == -1) return {Outcome::Help, {}};
    return {Outcome::Failed, err};
  }
}

bool FlagSet::parseOrExit(const std::vector<std::string>& args, const FlagOutput& out) {
  auto write = out.write ? out.write : writeStderr;
  auto exitFn = out.exit ? out.exit : [](int status) { std::exit(status); };
  ParseResult r = parse(args);
  switch (r.outcome) {
    case Outcome::Parsed: return true;
    case Outcome::Help:
      write(usage());
      exitFn(0);
      return false;
    case Outcome::Failed:
      write(r.error + "\n" + usage());
      exitFn(2);
      return false;
  }
  return false;
}

std::string FlagSet::usage() const { return "Usage of " + name_ + ":\n" + defaults(); }

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(f.get());
  // Sorts pointers, so flags_ keeps its registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the help text names the value ("a `path`").
    std::string usage = f->usage;
    std::string valueName(f->value->typeName());
    // Both back-quotes must be present. "read `path` first" then yields the value name "path" and
    // the help text "read path first".
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        valueName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + valueName + usage.substr(b + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // One-letter booleans keep their help on the same line.
    if (line.size() <= 4) {
      // Two spaces, a dash and one letter make four characters, so this tab reaches the same
      // column as the four spaces and tab used below.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    if (f->defText != f->value->zeroText()) {
      // Asks for the type again, because valueName may have been replaced by the back-quoted word.
      if (f->value->typeName() == "string") {
        line += " (default " + quoted(f->defText) + ")";
      } else {
        line += " (default " + f->defText + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qv
