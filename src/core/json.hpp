// JSON reading and writing for every record of the agent.
//
// The rules are the same for every record:
//  - writing: one object per record, the declared fields as keys in
//    declaration order, no indentation, no trailing newline; maps are written
//    with their keys in ascending byte order;
//  - reading: keys are matched to field names regardless of letter case (an
//    exact match wins), unknown keys are ignored, missing keys leave a field
//    empty, JSON null leaves a value empty; a value of the wrong type or out
//    of range for its field fails the whole decode;
//  - points in time (WallTime) are RFC 3339 texts.
//
// A record declares its fields once, with a static member function:
//
//   struct backendRelay {
//     std::string URI;
//     bool Weird = false;
//     static const qv::json::Fields<backendRelay>& jsonFields() {
//       static const qv::json::Fields<backendRelay> f{
//           {"URI", &backendRelay::URI},
//           {"Weird", &backendRelay::Weird},
//       };
//       return f;
//     }
//   };
//
// and is then read and written with json::decode / json::encode. Supported
// field types: std::string, bool, every integer type (range checked), float
// and double, WallTime, std::optional<T> (null when empty), std::vector<T>,
// std::map<std::string, T>, json::Value (any JSON, kept as parsed) and other
// records. The JSON key may differ from the member name (the first argument
// is the key).
//
// This header is light on purpose (no third-party JSON library): include it
// wherever records are declared.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qv::json {

// "invalid JSON": malformed text. The full message says what and where, in
// the words of Go's decoder ("unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value").
extern const ErrorKind ErrSyntax;
// "json: cannot unmarshal": a well-formed value of the wrong type or out of
// range for its field.
extern const ErrorKind ErrType;
// "invalid RFC 3339 time": a text that is not an RFC 3339 timestamp.
extern const ErrorKind ErrTime;

struct Member;

// One parsed JSON value. Numbers keep their literal text so that integer
// fields can be checked exactly; object members keep document order
// (duplicates included: when decoding, the last one wins).
struct Value {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // string contents (UTF-8) or number literal
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members, in document order

  bool isNull() const { return kind == Kind::Null; }
  // Member by key: exact match first, then the first match ignoring ASCII
  // case. nullptr when absent.
  const Value* find(std::string_view key) const;
  // A short name of the kind for messages: "string", "number", "object"...
  const char* kindName() const;
};

struct Member {
  std::string key;
  Value value;
};

struct DecodeOptions {
  // Decode the first JSON value of the text and ignore whatever follows it
  // (a stream reader's behaviour). Otherwise only whitespace may follow.
  bool firstValueOnly = false;
};

// Parses text into a Value. Nesting deeper than kMaxDepth fails.
inline constexpr int kMaxDepth = 512;
Result<Value> parse(std::string_view text, DecodeOptions opts = {});

// Writes a Value back as compact JSON (numbers as their literal text).
void writeValue(std::string& out, const Value& v);

// Writes s as a JSON string literal (quotes included). Escapes like Go's
// encoder: control characters, '"', '\\', and '<', '>', '&', U+2028, U+2029
// as \u escapes; invalid UTF-8 becomes U+FFFD.
void writeString(std::string& out, std::string_view s);

// ---- RFC 3339 time ----

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with
// trailing zeros dropped, the local zone's offset at that time ("Z" when the
// offset is zero). WallTime{} is written as Go's zero time
// "0001-01-01T00:00:00Z".
std::string formatRFC3339(WallTime t);
// The same with a given offset east of UTC in seconds.
std::string formatRFC3339(WallTime t, int offsetSeconds);
// Parses an RFC 3339 timestamp ("T"/"t" separator, "Z"/"z" or "+hh:mm" /
// "-hh:mm" offset, any number of fractional digits, beyond nine ignored).
// Go's zero time reads as WallTime{}; other instants that a WallTime cannot
// hold (roughly before 1678 or after 2262) fail with ErrType.
Result<WallTime> parseRFC3339(std::string_view s);

// ---- field declarations ----

template <class T, class Enable = void>
struct Codec;  // decode(const Value&, T&) -> Error; encode(std::string&, const T&)

template <class R>
struct Field {
  std::string_view key;
  std::function<Error(const Value&, R&)> decode;
  std::function<void(std::string&, const R&)> encode;

  template <class T>
  Field(std::string_view k, T R::*m)
      : key(k),
        decode([m](const Value& v, R& r) { return Codec<T>::decode(v, r.*m); }),
        encode([m](std::string& out, const R& r) { Codec<T>::encode(out, r.*m); }) {}
};

template <class R>
using Fields = std::vector<Field<R>>;

template <class T>
concept Record = requires {
  { T::jsonFields() } -> std::same_as<const Fields<T>&>;
};

// ---- entry points ----

// Decodes text into a fresh T and moves it into out on success; on failure
// out is left as it was.
template <class T>
Error decode(std::string_view text, T& out, DecodeOptions opts = {}) {
  auto v = parse(text, opts);
  if (!v) return v.error();
  T fresh{};
  if (auto e = Codec<T>::decode(*v, fresh)) return e;
  out = std::move(fresh);
  return {};
}

template <class T>
void encodeTo(std::string& out, const T& v) {
  Codec<T>::encode(out, v);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  Codec<T>::encode(out, v);
  return out;
}

// ---- codecs ----

// "json: cannot unmarshal <what> into Go value of type <type>"
Error typeError(const Value& v, std::string_view typeName);
Error decodeSigned(const Value& v, int64_t lo, int64_t hi, std::string_view typeName, int64_t& out);
Error decodeUnsigned(const Value& v, uint64_t hi, std::string_view typeName, uint64_t& out);
Error decodeDouble(const Value& v, bool asFloat, double& out);
void writeDouble(std::string& out, double d, bool asFloat);

template <>
struct Codec<std::string> {
  static Error decode(const Value& v, std::string& out) {
    if (v.isNull()) return {};
    if (v.kind != Value::Kind::String) return typeError(v, "string");
    out = v.text;
    return {};
  }
  static void encode(std::string& out, const std::string& s) { writeString(out, s); }
};

template <>
struct Codec<bool> {
  static Error decode(const Value& v, bool& out) {
    if (v.isNull()) return {};
    if (v.kind != Value::Kind::Bool) return typeError(v, "bool");
    out = v.boolean;
    return {};
  }
  static void encode(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
struct Codec<T> {
  static Error decode(const Value& v, T& out) {
    if (v.isNull()) return {};
    int64_t n = 0;
    if (auto e = decodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), typeName(), n))
      return e;
    out = static_cast<T>(n);
    return {};
  }
  static void encode(std::string& out, T n) { out += std::to_string(static_cast<int64_t>(n)); }
  static std::string_view typeName() {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
struct Codec<T> {
  static Error decode(const Value& v, T& out) {
    if (v.isNull()) return {};
    uint64_t n = 0;
    if (auto e = decodeUnsigned(v, std::numeric_limits<T>::max(), typeName(), n)) return e;
    out = static_cast<T>(n);
    return {};
  }
  static void encode(std::string& out, T n) { out += std::to_string(static_cast<uint64_t>(n)); }
  static std::string_view typeName() {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static Error decode(const Value& v, T& out) {
    if (v.isNull()) return {};
    double d = 0;
    if (auto e = decodeDouble(v, sizeof(T) == 4, d)) return e;
    out = static_cast<T>(d);
    return {};
  }
  static void encode(std::string& out, T d) { writeDouble(out, static_cast<double>(d), sizeof(T) == 4); }
};

template <>
struct Codec<WallTime> {
  static Error decode(const Value& v, WallTime& out);
  static void encode(std::string& out, const WallTime& t);
};

template <>
struct Codec<Value> {
  static Error decode(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void encode(std::string& out, const Value& v) { writeValue(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Error decode(const Value& v, std::optional<T>& out) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    T x{};
    if (auto e = Codec<T>::decode(v, x)) return e;
    out = std::move(x);
    return {};
  }
  static void encode(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out += "null";
      return;
    }
    Codec<T>::encode(out, *o);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Error decode(const Value& v, std::vector<T>& out) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (v.kind != Value::Kind::Array) return typeError(v, "array");
    std::vector<T> res;
    res.reserve(v.items.size());
    for (const Value& item : v.items) {
      T x{};
      if (auto e = Codec<T>::decode(item, x)) return e;
      res.push_back(std::move(x));
    }
    out = std::move(res);
    return {};
  }
  static void encode(std::string& out, const std::vector<T>& xs) {
    out += '[';
    bool first = true;
    for (const T& x : xs) {
      if (!first) out += ',';
      first = false;
      Codec<T>::encode(out, x);
    }
    out += ']';
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Error decode(const Value& v, std::map<std::string, T>& out) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (v.kind != Value::Kind::Object) return typeError(v, "map");
    std::map<std::string, T> res;
    for (const Member& m : v.members) {
      T x{};
      if (auto e = Codec<T>::decode(m.value, x)) return e;
      res[m.key] = std::move(x);
    }
    out = std::move(res);
    return {};
  }
  static void encode(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : m) {
      if (!first) out += ',';
      first = false;
      writeString(out, k);
      out += ':';
      Codec<T>::encode(out, x);
    }
    out += '}';
  }
};

template <Record R>
struct Codec<R> {
  static Error decode(const Value& v, R& out) {
    if (v.isNull()) return {};
    if (v.kind != Value::Kind::Object) return typeError(v, "object");
    const Fields<R>& fields = R::jsonFields();
    Error first;
    // Members in document order, so that of two keys naming one field the
    // later one wins. A failing member does not stop the others (as Go's
    // decoder does), but the decode as a whole fails.
    for (const Member& m : v.members) {
      const Field<R>* f = match(fields, m.key);
      if (f == nullptr) continue;
      if (auto e = f->decode(m.value, out); e && !first) first = e;
    }
    return first;
  }
  static void encode(std::string& out, const R& r) {
    out += '{';
    bool firstField = true;
    for (const Field<R>& f : R::jsonFields()) {
      if (!firstField) out += ',';
      firstField = false;
      writeString(out, f.key);
      out += ':';
      f.encode(out, r);
    }
    out += '}';
  }

 private:
  static const Field<R>* match(const Fields<R>& fields, std::string_view key) {
    for (const Field<R>& f : fields)
      if (f.key == key) return &f;
    for (const Field<R>& f : fields)
      if (equalFoldASCII(f.key, key)) return &f;
    return nullptr;
  }
  static bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
};

}  // namespace qv::json
