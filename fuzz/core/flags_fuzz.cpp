// The command-line parser: arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.hpp"

// Splits the input into arguments and parses them against a flag set holding boolean, string,
// integer and duration flags. Nothing is expected of the parsed values, only of the outcome, the
// error text and the leftover arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // The last piece has no NUL after it, so it is added here: "a\0\0b" gives "a", "" and "b", and
  // empty input gives one empty argument.
  args.push_back(cur);

  qv::FlagSet fs("fuzz");
  bool background = false, verbose = false;
  std::string token, target;
  int64_t count = 0;
  qv::Duration wait{};
  fs.boolVar(&background, "background", false, "are we running in the background?");
  fs.boolVar(&verbose, "debug.connections", false, "Verbose logging");
  fs.stringVar(&token, "bgp-worker-token", "", "Not to be set by humans");
  fs.stringVar(&target, "bgp-unpassive-target", "x", "a `target`");
  fs.int64Var(&count, "count", 1, "how many");
  fs.durationVar(&wait, "wait", std::chrono::seconds(1), "how long");

  auto r = fs.parse(args);
  if (r.outcome == qv::FlagSet::Outcome::Failed && r.error.empty()) __builtin_trap();
  if (r.outcome == qv::FlagSet::Outcome::Parsed && fs.args().size() > args.size()) __builtin_trap();
  (void)fs.usage();
  return 0;
}
