#pragma once
// Command-line flags in the style of Go's flag package: single or double dash, the value as the
// next argument or after "=", parsing stops at the first non-flag argument or after "--".
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ferry {

// The outcome of parsing. For Help and Failed, `output` is the whole text meant for standard
// error (error line, then the usage listing).
struct FlagParseResult {
  enum class Kind { Ok, Help, Failed };
  Kind kind = Kind::Ok;
  std::string error;   // e.g. "flag provided but not defined: -x"; empty unless Failed
  std::string output;
  // The process exit status this outcome calls for: 0 for Ok and Help, 2 for Failed.
  int exitStatus() const { return kind == Kind::Failed ? 2 : 0; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // Defines a string flag; the returned reference holds the default until parse() sets it and
  // stays valid for the life of the FlagSet. Defining a name twice is a programming error and
  // ends the process.
  const std::string& addString(const std::string& name, std::string def, std::string usage);
  // Defines a boolean flag (false by default): "-name" or "-name=true" sets it, "-name=false"
  // clears it; it never takes the next argument as its value. Values as Go's strconv.ParseBool.
  const bool& addBool(const std::string& name, std::string usage);

  // Parses the arguments that follow the program name.
  FlagParseResult parse(const std::vector<std::string>& args);
  FlagParseResult parse(int argc, const char* const* argv);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string value;
    std::string def;
    std::string usage;
    bool isBool = false;
    bool on = false;
  };
  FlagParseResult fail(std::string error) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// For main: parses argv; on help or error writes the text to standard error and exits with the
// outcome's status.
void parseFlagsOrExit(FlagSet& flags, int argc, const char* const* argv);

}  // namespace ferry
