// The JSON reader: any input either fails cleanly or decodes into a record
// that writes back to text which decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

// Decodes the input into a typed record, once for each setting of firstValueOnly, and requires the
// record to survive encoding and decoding. The static field tables drive both directions, and the
// defaulted comparisons cover every member, including the nested list. The same text then goes
// through the untyped parser and writer.
struct Inner {
  std::string URI;
  bool Weird = false;
  static const qv::json::Fields<Inner>& jsonFields() {
    static const qv::json::Fields<Inner> f{{"URI", &Inner::URI}, {"Weird", &Inner::Weird}};
    return f;
  }
  bool operator==(const Inner&) const = default;
};

struct Rec {
  std::string S;
  int64_t I = 0;
  uint32_t U = 0;
  int8_t Tiny = 0;
  double D = 0;
  qv::WallTime T{};
  std::vector<Inner> List;
  std::map<std::string, std::string> Map;
  std::vector<std::vector<uint32_t>> Paths;
  std::optional<bool> Maybe;
  static const qv::json::Fields<Rec>& jsonFields() {
    static const qv::json::Fields<Rec> f{{"S", &Rec::S},       {"I", &Rec::I},         {"U", &Rec::U},
                                         {"Tiny", &Rec::Tiny}, {"D", &Rec::D},         {"T", &Rec::T},
                                         {"List", &Rec::List}, {"Map", &Rec::Map},     {"Paths", &Rec::Paths},
                                         {"Maybe", &Rec::Maybe}};
    return f;
  }
  bool operator==(const Rec&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool first : {false, true}) {
    Rec r;
    // decode returns an error that tests true on failure, so refused input just moves on to the
    // next setting.
    if (qv::json::decode(text, r, {.firstValueOnly = first})) continue;
    std::string out = qv::json::encode(r);
    Rec back;
    // Our own output is read back with default options, whichever setting accepted the input.
    if (qv::json::decode(out, back)) __builtin_trap();
    // NaN never appears (JSON has none), so equality is exact.
    if (!(back == r)) __builtin_trap();
    // Stricter than the comparison above, since 0.0 and -0.0 compare equal but could be written
    // differently.
    if (qv::json::encode(back) != out) __builtin_trap();
  }
  // Only re-parsing is required here; the two values are not compared.
  if (auto v = qv::json::parse(text)) {
    std::string out;
    qv::json::writeValue(out, *v);
    if (!qv::json::parse(out)) __builtin_trap();
  }
  return 0;
}
