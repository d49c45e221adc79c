/*
 * Registers typed flags in one name-keyed map whose entries point at heap storage the set owns,
 * then fills that storage while walking the argument list. Parse clears the leftover list and
 * reads flags until the first non-flag argument or "--". It writes each value through the entry's
 * pointer, marks the entry given, and keeps the remainder for Args. Usage lists the map in key
 * order and is also appended to every error, and ParseOrExit wraps Parse with the standard streams
 * and exit codes.
 */
#include "base/flags.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "base/quote.h"

namespace tb {

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  // The value lives in its own heap object, so the returned pointer stays put as strings_ grows.
  // Registering a name twice replaces the map entry but leaves the earlier storage alive and no
  // longer written.
  strings_.push_back(std::make_unique<std::string>(def));
  // def_text stays empty for an empty default, so Usage prints no "(default ...)" for it; a
  // non-empty default is shown quoted.
  Flag f{Kind::kString, std::move(help), def.empty() ? "" : Quote(def)};
  f.s = strings_.back().get();
  flags_[name] = f;
  return f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag f{Kind::kBool, std::move(help), def ? "true" : ""};
  f.b = bools_.back().get();
  flags_[name] = f;
  return f.b;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  ints_.push_back(std::make_unique<int64_t>(def));
  Flag f{Kind::kInt, std::move(help), def == 0 ? "" : std::to_string(def)};
  f.i = ints_.back().get();
  flags_[name] = f;
  return f.i;
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + f.help;
    if (!f.def_text.empty()) out += " (default " + f.def_text + ")";
    out += "\n";
  }
  return out;
}

namespace {

bool ParseBool(const std::string& v, bool* out) {
  // Only these spellings are accepted; anything else, "yes" or "on" included, makes Parse report a
  // parse error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return *out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return *out = false, true;
  return false;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& problem) {
    err << problem << "\n" << Usage();
    err.flush();
    return Outcome::kError;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // One-character arguments, "-" included, and anything not starting with '-' end the flags
    // without being consumed.
    if (a.size() < 2 || a[0] != '-') break;
    size_t minuses = 1;
    if (a[1] == '-') {
      minuses = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        out << Usage();
        out.flush();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A switch never takes the next argument: "-v false" sets v to true and leaves "false" as
      // the first non-flag argument.
      bool v = true;
      if (has_value && !ParseBool(value, &v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *f.b = v;
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (f.kind == Kind::kString) {
        *f.s = value;
      } else {
        int64_t v = 0;
        // Base ten; a leading '-' is accepted but '+' is not, and "12x" fails because p stops
        // short of the end.
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc() || p != value.data() + value.size()) {
          const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "parse error";
          return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
        }
        *f.i = v;
      }
    }
    f.given = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args, std::cout, std::cerr)) {
    case Outcome::kOk: return;
    case Outcome::kHelp: std::exit(0);
    case Outcome::kError: std::exit(2);
  }
}

}  // namespace tb
