/*
 * Turns JSON text into a tree of Value objects, writes such trees back as compact text, and
 * converts numbers and RFC 3339 times to and from native types. parse hands the text to a
 * recursive-descent Parser whose methods advance one shared position. Numbers stay in the tree as
 * their source text, so range and precision are settled later by the decode functions. Those
 * report a mismatch as ErrType, while malformed JSON is ErrSyntax. The time codec joins the string
 * values to the calendar arithmetic here.
 */
#include "core/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "core/strfmt.hpp"

namespace qv::json {

const ErrorKind ErrSyntax("invalid JSON");
const ErrorKind ErrType("json: cannot unmarshal");
const ErrorKind ErrTime("invalid RFC 3339 time");

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's quoting of an offending byte in syntax errors.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  // Bytes outside printable ASCII appear in hex, so 0xC3 is shown as '\xc3'.
  return strprintf("'\\x%02x'", c);
}

// Puts the code point into 6-bit groups behind a lead byte that tells the length: U+00E9 becomes
// 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Surrogates and values above U+10FFFF are not checked,
// so callers must exclude them.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes. A lower result means an overlong form: C0 80
  // decodes to 0, which is below 0x80.
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Comes before the loop so that a sequence cut off by the end of the text is refused without
  // reading past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Works on a borrowed view, so the text must outlive the run. pos_ is the next unread byte; on a
// syntax error it is left at the byte that bad() quotes. The methods return an empty Error on
// success.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // With firstValueOnly, whatever follows the first value is ignored, and input holding nothing
  // but space gives an error that is also ErrEOF. A value cut off halfway lacks that identity, so
  // a caller can tell the two apart.
  Result<Value> run(bool firstValueOnly) {
    skipSpace();
    if (pos_ >= s_.size()) {
      if (firstValueOnly) return fail(Error::withText(ErrSyntax, "EOF").also(ErrEOF));
      return fail(Error::withText(ErrSyntax, "unexpected end of JSON input"));
    }
    Value v;
    if (auto e = value(v, 0)) return fail(e);
    if (!firstValueOnly) {
      skipSpace();
      if (pos_ < s_.size()) return fail(bad("after top-level value"));
    }
    return v;
  }

 private:
  Error eof() const { return Error::withText(ErrSyntax, "unexpected end of JSON input"); }
  Error bad(std::string_view context) const {
    // Protects the read of s_[pos_] below when the text ended where another character was
    // expected.
    if (pos_ >= s_.size()) return eof();
    return Error::withText(ErrSyntax, strprintf("invalid character %s %.*s",
                                                quoteChar(static_cast<unsigned char>(s_[pos_])).c_str(),
                                                static_cast<int>(context.size()), context.data()));
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first character. depth counts the enclosing arrays and objects, and its
  // limit keeps nested input from using up the stack. v must be a fresh Value, because array and
  // object append to it.
  Error value(Value& v, int depth) {
    if (depth > kMaxDepth) return Error::withText(ErrSyntax, "exceeded max depth");
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    char c = s_[pos_];
    switch (c) {
      case '{': return object(v, depth);
      case '[': return array(v, depth);
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case 't':
      case 'f':
      case 'n': {
        // The first letter selects the word, which is then compared in full: "nul" ends in eof(),
        // while "nulx" names the x and says that 'l' was expected.
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // Report the first byte that differs, as a scanner would.
        for (size_t k = 0; k < word.size(); ++k, ++pos_) {
          if (pos_ >= s_.size()) return eof();
          if (s_[pos_] != word[k]) return bad(strprintf("in literal %s (expecting '%c')",
                                                        std::string(word).c_str(), word[k]));
        }
        v.kind = c == 'n' ? Value::Kind::Null : Value::Kind::Bool;
        v.boolean = c == 't';
        return {};
      }
      default:
        if (c == '-' || isDigit(c)) return number(v);
        return bad("looking for beginning of value");
    }
  }

  // Checks the number grammar and stores the text as written, without converting it, so large
  // integers lose no digits here.
  Error number(Value& v) {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return bad("in numeric literal");
    }
    // A leading zero stands alone. In "[01]" the number ends after the 0, and array then rejects
    // the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return bad("after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return bad("in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    v.kind = Value::Kind::Number;
    v.text.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Reads four hex digits, most significant first: "00e9" gives 14 * 16 + 9 = 233. Success moves
  // pos_ past them, and a wrong digit leaves pos_ on that digit for the error message.
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + static_cast<size_t>(k)];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else {
        pos_ += static_cast<size_t>(k);
        return false;
      }
      out = out * 16 + d;
    }
    pos_ += 4;
    return true;
  }

  // Reads a string literal at s_[pos_] == '"'. Invalid UTF-8 and lone
  // surrogates become U+FFFD, as Go's decoder does.
  Error string(std::string& out) {
    ++pos_;
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // JSON requires control characters to be escaped, so a raw newline inside a string is an
      // error.
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return eof();
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return bad("in \\u hexadecimal character escape");
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs with an immediately following low one.
              size_t save = pos_;
              uint32_t lo;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                pos_ += 2;
                if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                  // Each half supplies 10 bits above 0x10000. For D83D and DE00 this is 0x10000 +
                  // (0x3D << 10) + 0x200 = 0x1F600.
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = kReplacement;
                }
              } else {
                cp = kReplacement;
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              cp = kReplacement;
            }
            appendUTF8(out, cp);
            break;
          }
          default:
            // The escape letter was already consumed, so step back to let bad() name it.
            --pos_;
            return bad("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      uint32_t cp;
      size_t n = decodeUTF8(s_, pos_, cp);
      if (n == 0) {
        appendUTF8(out, kReplacement);
        // Skips a single byte, so a truncated sequence such as E2 82 becomes two replacement
        // characters.
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  Error array(Value& v, int depth) {
    ++pos_;
    v.kind = Value::Kind::Array;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      v.items.emplace_back();
      // The reference to the last item stays valid during the call, because the nested value
      // appends to its own lists and not to v.items.
      if (auto e = value(v.items.back(), depth + 1)) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        // value() insists on an element after the comma, so "[1,]" fails at the bracket.
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return bad("after array element");
    }
  }

  Error object(Value& v, int depth) {
    ++pos_;
    v.kind = Value::Kind::Object;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      // Also reached after a comma, which is how "{"a":1,}" is refused.
      if (s_[pos_] != '"') return bad("looking for beginning of object key string");
      Member m;
      if (auto e = string(m.key)) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return bad("after object key");
      ++pos_;
      if (auto e = value(m.value, depth + 1)) return e;
      // Duplicate keys are all kept, in source order; find() later returns the first exact match.
      v.members.push_back(std::move(m));
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return bad("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Folds ASCII letters alone. Other bytes must be identical, so accented letters that differ in
// case do not match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- civil time (proleptic Gregorian) ----

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the previous year, which puts the leap day at the end of
  // the shifted year.
  y -= m <= 2;
  // An era is 400 years, which always have 146097 days. Subtracting 399 first makes the division
  // round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61 and 92 for March to June.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same eras and years that begin in March.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days passed so far, then divides by 365. The last term matters on the final
  // day of an era: doe = 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February and belong to the next civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must be 1 to 12, because it indexes the table.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return dm[m - 1];
}

// Stands for WallTime{} in both directions, so an unset time survives a round trip. Since
// WallTime{} counts as zero seconds from 1970, that exact instant is also written this way.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

// An exact match wins wherever it stands; failing that, the first key that differs just in ASCII
// case is taken. Returns null when neither exists. The pointer refers into members, so changing
// that list can invalidate it.
const Value* Value::find(std::string_view key) const {
  const Value* folded = nullptr;
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
    if (folded == nullptr && equalFold(m.key, key)) folded = &m.value;
  }
  return folded;
}

const char* Value::kindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Result<Value> parse(std::string_view text, DecodeOptions opts) {
  return Parser(text).run(opts.firstValueOnly);
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* e = commonEscape(c)) {
        out += e;
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        // Also the HTML specials, so the text is safe inside a page.
        out += "\\u00";
        appendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      // Each invalid byte is replaced separately, which keeps the output valid UTF-8 whatever the
      // input holds.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // These two separators are legal in JSON but ended a line in older JavaScript, so they are
      // written as escapes.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Writes members in stored order and copies number text verbatim, so a parsed 1.0 or 1e3 keeps its
// spelling. A Number without text is written as 0. Number text is not checked, so whoever fills in
// a Value must supply a legal number.
void writeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Number: out += v.text.empty() ? "0" : v.text; break;
    case Value::Kind::String: writeString(out, v.text); break;
    case Value::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeValue(out, v.items[i]);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        writeString(out, v.members[i].key);
        out += ':';
        writeValue(out, v.members[i].value);
      }
      out += '}';
      break;
    }
  }
}

Error typeError(const Value& v, std::string_view typeName) {
  std::string what = v.kind == Value::Kind::Number ? "number " + v.text : v.kindName();
  // The precision argument is needed because a string_view need not end in a null byte.
  return Error::withText(ErrType, strprintf("json: cannot unmarshal %s into Go value of type %.*s", what.c_str(),
                                            static_cast<int>(typeName.size()), typeName.data()));
}

// The whole text must be an integer, so "1.0" and "1e3" are refused although their values are
// whole. lo and hi narrow the range for smaller types: 300 fails with hi = 127. out is written on
// success alone.
Error decodeSigned(const Value& v, int64_t lo, int64_t hi, std::string_view typeName, int64_t& out) {
  if (v.kind != Value::Kind::Number) return typeError(v, typeName);
  const std::string& t = v.text;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < lo || n > hi) return typeError(v, typeName);
  out = n;
  return {};
}

Error decodeUnsigned(const Value& v, uint64_t hi, std::string_view typeName, uint64_t& out) {
  if (v.kind != Value::Kind::Number) return typeError(v, typeName);
  const std::string& t = v.text;
  // from_chars for unsigned rejects a leading '-', which is what we want
  // ("-0" included, as Go's decoder does).
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n > hi) return typeError(v, typeName);
  out = n;
  return {};
}

Error decodeDouble(const Value& v, bool asFloat, double& out) {
  std::string_view typeName = asFloat ? "float32" : "float64";
  if (v.kind != Value::Kind::Number) return typeError(v, typeName);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.text.c_str(), &end);
  if (end != v.text.c_str() + v.text.size()) return typeError(v, typeName);
  // Overflow is an error; underflow rounds towards zero.
  if (std::isinf(d)) return typeError(v, typeName);
  // 3.5e38 fits a double but exceeds the largest float, so it fails just when asFloat is set.
  if (asFloat && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return typeError(v, typeName);
  out = d;
  return {};
}

void writeDouble(std::string& out, double d, bool asFloat) {
  if (!std::isfinite(d)) {
    // JSON has no such numbers; null is the least surprising stand-in.
    out += "null";
    return;
  }
  // Fixed form is limited to magnitudes from 1e-6 to below 1e21, which keeps it to about 25
  // characters; without that limit 64 bytes would not be enough.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Shortest text that reads back as the same value; exponent form only for
  // very large or very small magnitudes, like Go's encoder.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (asFloat) {
    // Narrowing first gives the shortest digits for a float: 0.1f prints as 0.1, while the same
    // value printed as a double would be 0.10000000149011612.
    float f = static_cast<float>(d);
    r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits after the sign, so there is at most one padding
    // zero to remove.
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
}

// ---- RFC 3339 ----

std::string formatRFC3339(WallTime t, int offsetSeconds) {
  if (t == WallTime{}) return kZeroTime;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 borrow a second: -1 ns starts as 0 s and
  // -1 ns and becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  // Shifts the clock reading to local time; the suffix written at the end states the same offset.
  secs += offsetSeconds;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrowing for days: -1 second becomes day -1 with 86399 seconds, which is 23:59:59 on
  // 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = strprintf("%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                              static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 50000000 ns becomes "050000000" and is trimmed
    // to ".05".
    std::string f = strprintf("%09lld", static_cast<long long>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of 19800 seconds prints as "+05:30"; seconds within an offset are not shown.
    out += strprintf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

// Uses the local offset in force at t itself, so daylight saving follows the date being printed.
// If localtime_r fails, the offset stays 0 and the time is written in UTC.
std::string formatRFC3339(WallTime t) {
  if (t == WallTime{}) return kZeroTime;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  if (ns % 1000000000 < 0) secs -= 1;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  int offset = 0;
  if (localtime_r(&tt, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return formatRFC3339(t, offset);
}

// Scans strictly from left to right with i as the shared position. digits and expect advance i
// when they succeed, and the || chains stop at the first failure, so no field is used before it
// has been read.
Result<WallTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(Error::withDetail(ErrTime, quoted(s))); };
  size_t i = 0;
  auto digits = [&](size_t n, int64_t& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!isDigit(c)) return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int64_t year, mon, day, hour, min, sec;
  if (!digits(4, year) || !expect('-') || !digits(2, mon) || !expect('-') || !digits(2, day)) return bad();
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad();
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, min) || !expect(':') || !digits(2, sec)) return bad();
  // The month is tested before daysInMonth uses it as an index, so this order matters. A seconds
  // value of 60, as in a leap second, is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(mon)) || hour > 23 ||
      min > 59 || sec > 59)
    return bad();
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The worth of the next digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000. After
    // nine digits scale is 0, and further digits are accepted but dropped.
    int64_t scale = 100000000;
    while (i < s.size() && isDigit(s[i])) {
      if (scale > 0) {
        frac += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    // A dot must be followed by at least one digit.
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The text of kZeroTime maps back to WallTime{}; year 1 would otherwise fail the range check
  // below.
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && frac == 0 && offset == 0)
    return WallTime{};
  int64_t days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  // Subtracting the offset gives UTC, so 12:00:00+02:00 is counted as 10:00:00.
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  // Nanoseconds since 1970 must fit in 64 bits.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // kMaxSecs is one second short of the limit to leave room for frac. Accepted years run roughly
  // from 1678 to 2262; a well-formed date outside them is reported as ErrType, not ErrTime.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(Error::withDetail(ErrType, "time out of range: " + quoted(s)));
  int64_t ns = secs * 1000000000 + frac;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

Error Codec<WallTime>::decode(const Value& v, WallTime& out) {
  // null counts as success and leaves out unchanged.
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::String) return typeError(v, "time.Time");
  auto t = parseRFC3339(v.text);
  // Adds ErrType to the time error, so callers that test for a decoding failure recognise it while
  // ErrTime still matches.
  if (!t) return t.error().also(ErrType);
  out = *t;
  return {};
}

void Codec<WallTime>::encode(std::string& out, const WallTime& t) {
  out += '"';
  // Needs no escaping, because the formatted time consists of digits, letters and plain
  // punctuation.
  out += formatRFC3339(t);
  out += '"';
}

}  // namespace qv::json
