// Command-line flags with the syntax and messages of Go's flag package.
//
// Syntax: "-name" or "--name" for a boolean (true), "-name=value" for any
// flag ("-name=false" for a boolean), "-name value" for non-boolean flags
// (the next argument is taken whatever it looks like). Parsing stops at the
// first argument that is not a flag ("-" counts as one) or after "--"; the
// rest are positional arguments. "-h", "-help" and "--help" ask for the flag
// list unless flags of those names are registered.
//
// The flag list looks like Go's:
//
//   Usage of quorvane-client-agent:
//     -background
//       	are we running in the background, or has a user invoked us directly?
//     -bgp-worker-token string
//       	Not to be set by humans
//
// flags sorted by name, the value type after non-boolean names, and
// " (default ...)" after the help text when the default is not the zero
// value (strings quoted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qv {

// A flag's value: parse from text, print as text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error set(std::string_view text) = 0;
  virtual std::string str() const = 0;
  // Boolean flags work as bare switches.
  virtual bool isBool() const { return false; }
  // The word shown after the flag's name in the list ("string", "int"...;
  // empty for booleans).
  virtual std::string_view typeName() const = 0;
  // The text str() gives for the type's zero value.
  virtual std::string zeroText() const = 0;
};

// Where the flag list and errors go, and how the process ends. Tests replace
// both; by default text goes to standard error and exit() ends the process.
struct FlagOutput {
  std::function<void(std::string_view)> write;
  std::function<void(int status)> exit;
};

class FlagSet {
 public:
  // `name` appears in "Usage of <name>:" (the program's argv[0]).
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag bound to *p and sets *p to the default.
  void boolVar(bool* p, std::string name, bool def, std::string usage);
  void stringVar(std::string* p, std::string name, std::string def, std::string usage);
  void int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void durationVar(Duration* p, std::string name, Duration def, std::string usage);
  void var(std::unique_ptr<FlagValue> v, std::string name, std::string usage);

  enum class Outcome { Parsed, Help, Failed };
  struct ParseResult {
    Outcome outcome;
    std::string error;  // the message for Failed
  };
  // Parses the arguments after the program name. Does not print anything.
  ParseResult parse(const std::vector<std::string>& args);

  // Parses; on a request for help prints the flag list and exits with 0;
  // on a bad command line prints the error, then the flag list, and exits
  // with 2. Returns true when parsing succeeded (and false if out.exit
  // returned instead of ending the process).
  bool parseOrExit(const std::vector<std::string>& args, const FlagOutput& out = {});

  // "Usage of <name>:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag, sorted by name, in Go's PrintDefaults layout.
  std::string defaults() const;

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was set on the command line.
  bool isSet(std::string_view name) const;

 private:
  struct Flag;
  Flag* lookup(std::string_view name);
  const Flag* lookup(std::string_view name) const;
  // Parses one flag from rest_. 1 = parsed one, 0 = done, -1 = help,
  // -2 = error (in err).
  int parseOne(std::string& err);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
bool parseGoBool(std::string_view s, bool& out);

}  // namespace qv
