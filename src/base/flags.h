// FlagSet: the command-line flag parser shared by every command.
//
// One flag set per command, named after it. A flag is written -name or
// --name; its value follows as the next argument or after "=". A switch
// (bool) takes no value, or "=true"/"=false". Parsing stops at the first
// argument that is not a flag ("-" alone counts as not a flag; "--" ends the
// flags and is consumed). "-h" and "-help", when not defined, ask for the
// listing. Not thread-safe.
#ifndef TB_BASE_FLAGS_H_
#define TB_BASE_FLAGS_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tb {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns storage owned by the set; it holds the default until Parse.
  std::string* String(const std::string& name, std::string def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  int64_t* Int(const std::string& name, int64_t def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (the arguments after the command word). On kHelp the listing
  // was written to out; on kError the problem and the listing were written to
  // err. Args() holds what follows the flags.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  // Parse, printing to standard output/error and ending the process with
  // status 0 (help) or 2 (error) when parsing does not succeed.
  void ParseOrExit(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Given(const std::string& name) const;
  // "Usage of <name>:" and one entry per flag in alphabetical order.
  std::string Usage() const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;  // the default as text ("" for empty/off)
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
    bool given = false;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::string> rest_;
};

}  // namespace tb

#endif  // TB_BASE_FLAGS_H_
