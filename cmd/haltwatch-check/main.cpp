// haltwatch-check: tells whether configuration files would do what they
// say, without arming anything. Every entry of every file is built exactly
// as haltwatch builds it (trigger, options, all actions); Listen is never
// called, so no timer runs, no device is watched and no action fires. On
// top of that it reports what the reading rules forgive silently (unknown
// keys, keys given twice, a missing options member), a device trigger that
// would fire at once, and files that others can change. With --actions it
// then runs every entry's actions in their test forms.
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "actions/shell_script.h"
#include "cmd/entry.h"
#include "cmd/haltwatch-check/devices.h"
#include "cmd/haltwatch-check/keys.h"
#include "cmd/haltwatch-check/permissions.h"
#include "internal/config.h"
#include "platform/file.h"
#include "platform/output.h"
#include "triggers/triggers.h"

namespace haltwatch {
namespace {

using cmd::kExitFailed;
using cmd::kExitOk;
using cmd::kExitUsage;

constexpr std::string_view kUsage =
    "Usage: haltwatch-check [--actions] FILE...\n"
    "Builds every entry of each configuration FILE as haltwatch would, without\n"
    "arming any trigger, and prints one line per problem: a file that cannot be\n"
    "read or decoded, an entry that cannot be built, an unknown or repeated key,\n"
    "a missing options member, a device trigger that would fire at once, a file\n"
    "or folder that others can change. --actions then runs every entry's actions\n"
    "in their test forms, as haltwatch -t does. Exits 0 when all is well, 1\n"
    "otherwise.\n";

constexpr char kInOptions[] = " in \"options\"";
constexpr char kNoOptions[] =
    "no \"options\" member: haltwatch cannot build it without one (write \"options\": {} for the "
    "defaults)";

// The option spellings a type documents, to suggest instead of a field key
// that differs from them only in case.
std::vector<std::string> Documented(const config::Documenter& type) {
  std::vector<std::string> names;
  for (const config::ConfigOption& o : type.GetOptions()) names.push_back(o.Name);
  return names;
}

class FileCheck {
 public:
  FileCheck(const std::string& path, bool run_actions) : path_(path), run_actions_(run_actions) {}

  // Checks the file; returns whether nothing was found.
  bool Run() {
    auto text = platform::ReadWholeFile(path_);
    if (!text.ok()) return Problem(path_ + ": " + text.error().message());
    for (const std::string& p : check::WhoElseCanWrite(path_)) Problem(path_ + ": " + p);
    auto entries = config::DecodeConfig(text.value());
    if (!entries.ok()) return Problem(path_ + ": " + entries.error().message());
    // Decoding succeeded, so the text is an array (or null) of objects (or
    // nulls), one element per entry.
    auto elements = platform::ArrayElements(text.value());
    // Unlike haltwatch, go on after a broken entry: the user wants all of them.
    for (size_t i = 0; i < entries.value().size(); ++i) {
      CheckEntry(i + 1, entries.value()[i], elements.ok() ? elements.value()[i] : "null");
    }
    return ok_;
  }

 private:
  bool Problem(const std::string& line) {
    platform::PrintLine(line);
    ok_ = false;
    return false;
  }

  // The option keys against the fields of the registry's type named `type`
  // (the first match, as the registries pick); an unknown type has none.
  template <typename Prototypes>
  void CheckOptionKeys(const Prototypes& prototypes, const std::string& type,
                       std::string_view options, const std::string& prefix) {
    for (const auto& prototype : prototypes) {
      if (prototype->GetName() != type) continue;
      for (const std::string& p : check::CheckKeys(options, prototype->OptionFields(), kInOptions,
                                                   Documented(*prototype))) {
        Problem(prefix + ": " + p);
      }
      return;
    }
  }

  void CheckEntry(size_t n, const config::KillSwitchConfig& entry, std::string_view element) {
    const std::string prefix = path_ + ": entry " + std::to_string(n);
    config::KillSwitchConfig fields_of;
    const std::vector<platform::Field> entry_fields = config::TriggerFields(fields_of);
    for (const std::string& p : check::CheckKeys(element, entry_fields, "")) {
      Problem(prefix + ": " + p);
    }
    // Build what haltwatch would build once the missing options are named:
    // their empty-input error would only hide the rest.
    config::KillSwitchConfig built = entry;
    // A null entry (or action) has no members at all; building names it.
    const auto is_object = [](std::string_view text) { return !text.empty() && text[0] == '{'; };
    if (entry.Options.empty() && is_object(element)) {
      Problem(prefix + ": " + kNoOptions);
      built.Options = "{}";
    } else {
      CheckOptionKeys(triggers::GetAllTriggers(), entry.Type, entry.Options, prefix);
    }
    auto actions_text =
        platform::ArrayElements(check::BoundValue(element, entry_fields, "actions"));
    for (size_t j = 0; j < entry.Actions.size(); ++j) {
      const std::string action_prefix = prefix + ", action " + std::to_string(j + 1);
      const config::ActionConfig& action = entry.Actions[j];
      config::ActionConfig action_fields_of;
      const std::string_view action_text =
          actions_text.ok() && j < actions_text.value().size() ? actions_text.value()[j] : "null";
      for (const std::string& p :
           check::CheckKeys(action_text, config::ActionFields(action_fields_of), "")) {
        Problem(action_prefix + ": " + p);
      }
      if (action.Options.empty() && is_object(action_text)) {
        Problem(action_prefix + ": " + kNoOptions);
        built.Actions[j].Options = "{}";
        continue;
      }
      CheckOptionKeys(actions::GetAllActions(), action.Type, action.Options, action_prefix);
    }

    auto trigger = triggers::NewTrigger(built);
    if (!trigger.ok()) {
      Problem(prefix + ": " + trigger.error().message());
      return;
    }
    for (const check::DeviceFinding& f : check::CheckDevice(*trigger.value())) {
      if (f.problem) {
        Problem(prefix + ": " + f.text);
      } else {
        platform::PrintLine(prefix + ": " + f.text);
      }
    }
    for (size_t j = 0; j < built.Actions.size(); ++j) {
      if (built.Actions[j].Type != "ShellScript") continue;
      // The same fields the action decodes; it built, so they decode.
      actions::ShellScript script;
      platform::DecodeObject(built.Actions[j].Options, script.OptionFields());
      for (const std::string& p : check::WhoElseCanWrite(script.Path)) {
        Problem(prefix + ", action " + std::to_string(j + 1) + ": " + p);
      }
    }
    if (run_actions_) {
      platform::PrintLine(prefix + ": test run of the actions");
      auto staged = actions::NewAction(built.Actions);
      // Only test forms: a Shutdown prints its command line and starts nothing.
      if (staged.ok() && actions::Fire(*staged.value(), true).failed > 0) ok_ = false;
    }
  }

  const std::string& path_;
  const bool run_actions_;
  bool ok_ = true;
};

int Run(int argc, char** argv) {
  platform::PrepareStandardStreams();

  std::vector<std::string> files;
  bool run_actions = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "-h" || arg == "-help" || arg == "--help")) {
      platform::Print(kUsage);
      return kExitOk;
    } else if (!options_done && arg == "--actions") {
      run_actions = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      platform::PrintError("haltwatch-check: unknown option " + arg + "\n" + std::string(kUsage));
      return kExitUsage;
    } else {
      files.push_back(std::move(arg));
    }
  }
  if (files.empty()) {
    platform::PrintError(kUsage);
    return kExitUsage;
  }
  bool all_ok = true;
  for (const std::string& file : files) {
    if (!FileCheck(file, run_actions).Run()) all_ok = false;
  }
  return all_ok ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace haltwatch

int main(int argc, char** argv) {
  return haltwatch::cmd::RunMain("haltwatch-check", haltwatch::Run, argc, argv);
}
