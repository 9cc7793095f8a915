// A command-line flag parser with the usual single-dash conventions: "-name",
// "--name", "-name=value", "-name value" (not for switches), "--" ends the
// options. Errors and -h/-help print the usage list.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace yvo::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* value, std::string usage);
  void Bool(std::string name, bool* value, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses the arguments after the program name. On Help the usage list went
  // to `err`; on Error the error and the usage list did.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  void PrintUsage(std::ostream& out) const;

  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  std::string parseOne(const std::vector<std::string>& args, size_t* i, bool* help);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace yvo::app
