// Fuzzes the switch parser with haltwatch's three switches against a small
// model of the scanning rules written from the documented behaviour. The
// input is the argument vector after the program name, arguments separated
// by NUL bytes. Messages and the help text are collected, never printed.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/flags.h"
#include "platform/quote.h"

namespace haltwatch::fuzz {
namespace {

// Compared byte for byte with what the real parser emits, so the switch descriptions here must
// stay in step with those registered in Parse.
constexpr char kUsage[] =
    "Usage of haltwatch:\n"
    "  -c string\n"
    "    \tpath to config file\n"
    "  -d\tshow doc\n"
    "  -t\ttest run\n";

// Filled once by Model and once by Parse for the same arguments. The switch values and rest are
// compared only when kind is kOk, so whatever a failed or help run had already stored does not
// matter.
struct Outcome {
  platform::FlagSet::Outcome kind = platform::FlagSet::Outcome::kOk;
  std::string output;  // what went to standard error
  std::string c;
  bool d = false;
  bool t = false;
  std::vector<std::string> rest;
};

Outcome Model(const std::vector<std::string>& args) {
  using Kind = platform::FlagSet::Outcome;
  Outcome o;
  auto fail = [&](const std::string& message) {
    o.kind = Kind::kError;
    o.output = message + "\n" + kUsage;
    return o;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" ends the scan and stays in rest. The size test also makes
    // a[0] and a[1] readable.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // Never empty, since "--" was handled above, so name[0] is a real character. "---c" leaves
    // "-c" and is refused below.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    bool attached = false;
    std::string value;
    // Only the first '=' splits: "-c=a=b" gives c the value "a=b", and "-c=" attaches an empty
    // one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      attached = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "c") {
      if (!attached) {
        if (i == args.size()) return fail("flag needs an argument: -c");
        // The next argument is taken whatever it looks like: "-c -d" sets c to "-d" and leaves d
        // false.
        value = args[i++];
      }
      o.c = value;
    } else if (name == "d" || name == "t") {
      // A bare switch never consumes the next argument: "-d false" sets d, then stops at "false",
      // which goes to rest.
      bool on = true;
      if (attached) {
        if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
            value == "True") {
          on = true;
        } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                   value == "false" || value == "False") {
          on = false;
        } else {
          return fail("invalid boolean value " + platform::QuoteText(value) + " for -" + name +
                      ": parse error");
        }
      }
      (name == "d" ? o.d : o.t) = on;
    } else if (name == "help" || name == "h") {
      o.kind = Kind::kHelp;
      o.output = kUsage;
      return o;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

Outcome Parse(const std::vector<std::string>& args) {
  Outcome o;
  platform::FlagSet flags("haltwatch");
  flags.String("c", &o.c, "path to config file");
  flags.Bool("d", &o.d, "show doc");
  flags.Bool("t", &o.t, "test run");
  // Appends, so output delivered in several pieces still compares as one string.
  flags.SetOutput([&](std::string_view text) { o.output.append(text); });
  o.kind = flags.Parse(args, &o.rest);
  return o;
}

std::string Show(const std::vector<std::string>& args) {
  std::string s;
  // Brackets keep empty arguments and boundaries visible, as in "[][-d]".
  for (const auto& a : args) s += "[" + Escape(a) + "]";
  return s;
}

}  // namespace
}  // namespace haltwatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace haltwatch::fuzz;
  std::vector<std::string> args;
  // Empty input means no arguments, whereas a single NUL byte means two empty ones.
  if (size > 0) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0;;) {
      size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul == std::string_view::npos ? in.npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  Outcome want = Model(args);
  Outcome got = Parse(args);
  const std::string shown = Show(args);
  FUZZ_CHECK(got.kind == want.kind, shown);
  FUZZ_CHECK(got.output == want.output, shown + "\n" + Escape(got.output));
  if (want.kind == haltwatch::platform::FlagSet::Outcome::kOk) {
    FUZZ_CHECK(got.c == want.c && got.d == want.d && got.t == want.t, shown);
    FUZZ_CHECK(got.rest == want.rest, shown + " rest " + Show(got.rest));
  }
  return 0;
}
