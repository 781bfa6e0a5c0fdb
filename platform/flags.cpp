/*
 * Parses command-line switches straight into variables owned by the caller. String and Bool record
 * where each value goes, so registration must come before Parse and the variables must outlive it.
 * Parse writes each value as it meets it, so switches ahead of a failing one stay set. Messages
 * and help pass through Write, to the sink if one is set.
 */
#include "platform/flags.h"

#include <algorithm>
#include <cstdint>

#include "platform/output.h"
#include "platform/quote.h"

namespace haltwatch::platform {

// Exactly one of the two targets is non-null, and is_bool tells Parse which one to write through.
void FlagSet::String(std::string name, std::string* out, std::string usage) {
  flags_.push_back(Flag{std::move(name), false, out, nullptr, std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* out, std::string usage) {
  flags_.push_back(Flag{std::move(name), true, nullptr, out, std::move(usage)});
}

// The first match wins if a name was registered twice.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so flags_ itself keeps its order of registration.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    // Added before the length test below: "  -d" has 4 characters and stays on one line, while "
    // -c string" does not.
    if (!f->is_bool) entry += " string";
    // A one-letter on/off switch keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f->usage;
    text += entry + "\n";
  }
  return text;
}

void FlagSet::Write(std::string_view text) const {
  if (sink_) {
    sink_(text);
  } else {
    PrintError(text);
  }
}

FlagSet::Outcome FlagSet::Fail(const std::string& message) const {
  Write(message + "\n" + Usage());
  return Outcome::kError;
}

namespace {

// The twelve spellings of an on/off value; anything else is refused.
int ParseBool(std::string_view v) {
  static constexpr std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto s : kOn) {
    if (v == s) return 1;
  }
  for (auto s : kOff) {
    if (v == s) return 0;
  }
  // Neither on nor off; Parse turns this into an error.
  return -1;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args,
                                std::vector<std::string>* rest) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a plain word ends the scan and stays in `rest`, unlike
    // "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the scan and is consumed.
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    // From here `i` is the argument after the switch, which a text switch may take as its value.
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "c=a=b" gives the name "c" and the value "a=b".
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when the name is not registered, so a program can define its own "h" or
      // "help".
      if (name == "help" || name == "h") {
        Write(Usage());
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (flag->is_bool) {
      // An on/off switch does not take the next argument: in "-t false" the switch is set and
      // "false" ends the scan.
      if (!has_value) {
        *flag->on = true;
        continue;
      }
      int b = ParseBool(value);
      if (b < 0) {
        return Fail("invalid boolean value " + QuoteText(value) + " for -" + name +
                    ": parse error");
      }
      *flag->on = b == 1;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + name);
      // Taken whatever it looks like: "-c -t" stores "-t". An attached empty value, "-c=", counts
      // as given and does not come here.
      value = args[i++];
    }
    *flag->text = value;
  }
  // Filled only on success; the other outcomes leave `rest` untouched.
  if (rest != nullptr) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace haltwatch::platform
