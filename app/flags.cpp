/*
 * Maps flag names to variables owned by the caller and fills them while walking the arguments.
 * Parse hands each flag to parseOne, which moves the shared index on when it takes the next
 * argument as a value; whatever follows the options is kept as the rest. Flags have to be defined
 * before parsing, and their variables must outlive the set's use of them.
 */
#include "app/flags.h"

#include <optional>

namespace yvo::app {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string indentUsage(const std::string& usage) {
  std::string out;
  for (char c : usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
  return out;
}

}  // namespace

void FlagSet::String(std::string name, std::string* value, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), value, nullptr};
}

void FlagSet::Bool(std::string name, bool* value, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), nullptr, value};
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.text) line += " string";
    // A one-letter switch such as "  -x" is 4 characters long and keeps its usage on the same
    // line; longer entries put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentUsage(f.usage);
    if (f.text && !f.text->empty()) line += " (default \"" + *f.text + "\")";
    out << line << "\n";
  }
}

// Parses the flag at args[*i]; returns an error text, empty when fine.
std::string FlagSet::parseOne(const std::vector<std::string>& args, size_t* i, bool* help) {
  std::string s = args[*i];
  // At most two dashes are removed, so "---code" leaves "-code" and is refused below.
  size_t dashes = s.size() > 1 && s[1] == '-' ? 2 : 1;
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + s;
  std::optional<std::string> value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested only after the lookup failed, so a defined flag named "h" or "help" takes precedence.
    if (name == "help" || name == "h") {
      *help = true;
      return "";
    }
    return "flag provided but not defined: -" + name;
  }
  Flag& f = it->second;
  if (f.flag) {
    // A switch doesn't take the next argument: "-console false" sets it to true and leaves "false"
    // in the rest.
    if (!value) {
      *f.flag = true;
    } else if (auto b = parseBool(*value)) {
      *f.flag = *b;
    } else {
      return "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
    }
    return "";
  }
  if (!value) {
    if (*i + 1 >= args.size()) return "flag needs an argument: -" + name;
    // Taken even if it starts with a dash: "-code -console" sets code to "-console". Advancing *i
    // keeps Parse from reading it again as a flag.
    value = args[++*i];
  }
  *f.text = *value;
  return "";
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" ends the options and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    bool help = false;
    if (std::string problem = parseOne(args, &i, &help); !problem.empty()) {
      err << problem << "\n";
      PrintUsage(err);
      return Outcome::Error;
    }
    if (help) {
      PrintUsage(err);
      return Outcome::Help;
    }
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

}  // namespace yvo::app
