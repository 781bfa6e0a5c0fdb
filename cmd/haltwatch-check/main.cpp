// haltwatch-check: tells whether configuration files would do what they
// say, without arming anything. Every entry of every file is built exactly
// as haltwatch builds it (trigger, options, each action on its own, so that
// every error names its action); Listen is never called, so no timer runs,
// no device is watched and no action fires. On top of that it reports what
// the reading rules forgive silently (unknown keys, keys given twice, a
// missing options member), entries that arm nothing, fire at once or can
// never arm, the order entries and stages run in, what the actions would
// run as the run will look it up and follow it (nothing is started for it),
// and files that others can change. With --actions it then runs every
// entry's actions in their test forms.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "cmd/entry.h"
#include "cmd/haltwatch-check/keys.h"
#include "cmd/haltwatch-check/order.h"
#include "cmd/haltwatch-check/permissions.h"
#include "cmd/haltwatch-check/programs.h"
#include "cmd/haltwatch-check/types.h"
#include "cmd/haltwatch-check/words.h"
#include "internal/config.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/output.h"
#include "platform/quote.h"
#include "triggers/triggers.h"

namespace haltwatch {
namespace {

using cmd::kExitFailed;
using cmd::kExitOk;
using cmd::kExitUsage;

constexpr std::string_view kUsage =
    "Usage: haltwatch-check [--actions] FILE...\n"
    "Builds every entry of each configuration FILE as haltwatch would, without\n"
    "arming any trigger, and prints one line per problem, saying which entry and\n"
    "action it is about: a file that cannot be read or decoded, an entry that\n"
    "cannot be built, an unknown or repeated key, a missing options member, no\n"
    "entries or no actions, a trigger that would fire at once, wait for a name\n"
    "that cannot exist or never see a pulled cable, an entry that is never armed,\n"
    "a Shutdown that may power off before the work beside it ends, a program,\n"
    "script or shutdown that the run would not find or could not run (followed\n"
    "to its interpreter, and through wrappers such as nice or timeout), shell\n"
    "syntax a Command will never see, and a file or folder that\n"
    "others can change. Lines with \"note:\" do not fail. --actions then runs\n"
    "every entry's actions in their test forms, as haltwatch -t does. Exits 0\n"
    "when all is well, 1 otherwise, 2 on a usage error.\n";

constexpr char kInOptions[] = " in \"options\"";
constexpr char kNoOptions[] =
    "no \"options\" member: haltwatch cannot build it without one (write \"options\": {} for the "
    "defaults)";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kTopObject[] = "type error at $: expected an array, found JSON object";

// What a decoding error most likely means, and the way out, for errors
// whose text alone does not say it.
std::string DecodingHint(const std::string& text, const std::string& error) {
  if (text.rfind(kByteOrderMark, 0) == 0) {
    return " (the file starts with a UTF-8 byte-order mark, which JSON does not allow: save it as "
           "UTF-8 without BOM)";
  }
  if (error == kTopObject) {
    return " (the file holds one entry: wrap it in [ ] to make the list of entries haltwatch "
           "reads)";
  }
  // The byte the syntax error points at.
  unsigned line = 0, column = 0;
  if (std::sscanf(error.c_str(), "syntax error at line %u, column %u:", &line, &column) != 2) {
    return "";
  }
  size_t at = 0;
  for (unsigned l = 1; l < line && at != std::string::npos; ++l) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos || column == 0) return "";
  at += column - 1;
  if (at >= text.size()) return "";
  const bool comment = text[at] == '#' || (text[at] == '/' && at + 1 < text.size() &&
                                           (text[at + 1] == '/' || text[at + 1] == '*'));
  return comment ? " (JSON has no comments: remove the comment, or put the text in a \"name\")"
                 : "";
}

// The keys of one type, as its reference documents them.
std::vector<std::string> Documented(const config::Documenter& type) {
  std::vector<std::string> names;
  for (const config::ConfigOption& o : type.GetOptions()) names.push_back(o.Name);
  return names;
}

std::vector<std::string> KeysOf(const std::vector<platform::Field>& fields) {
  std::vector<std::string> keys;
  for (const platform::Field& f : fields) keys.emplace_back(f.key);
  return keys;
}

// The prototype of the registry's type named `type` (the first match, as
// the registries pick), or null.
template <typename Prototypes>
auto* Find(const Prototypes& prototypes, const std::string& type) {
  decltype(prototypes.front().get()) found = nullptr;
  for (const auto& prototype : prototypes) {
    if (prototype->GetName() == type) return prototype.get();
  }
  return found;
}

// For a type name that no type has: the one it most likely meant, and every
// one there is.
template <typename Prototypes>
std::string TypeHint(const Prototypes& prototypes, const std::string& type, const char* kind) {
  std::vector<std::string> names;
  for (const auto& prototype : prototypes) {
    if (prototype->GetName() == type) return "";
    names.push_back(prototype->GetName());
  }
  std::string hint = " (";
  // A character that does not show would leave the line looking right.
  if (check::Shown(type) != type) hint += "the type is " + platform::QuoteText(type) + "; ";
  const std::string near = check::NearestName(type, names);
  if (!near.empty()) hint += "did you mean \"" + near + "\"? ";
  return hint + "the " + kind + " types are " + check::ListNames(names) + ")";
}

class FileCheck : public actions::FailureSink {
 public:
  FileCheck(const std::string& path, bool run_actions, check::Programs& programs,
            const platform::Env& env)
      : path_(path), run_actions_(run_actions), programs_(programs), env_(env) {}

  // Checks the file; returns whether nothing was found.
  bool Run() {
    // Reading a FIFO or a terminal would wait for ever.
    auto st = platform::FollowPath(path_);
    // A folder is left to the read, which names it.
    if (st.ok() && !S_ISREG(st.value().mode) && !S_ISDIR(st.value().mode)) {
      return Problem(path_ + ": " + path_ + " is not a regular file (" +
                     check::KindOf(st.value().mode) + "): give the configuration file itself");
    }
    auto text = platform::ReadWholeFile(path_);
    if (!text.ok()) return Problem(path_ + ": " + text.error().message());
    for (const std::string& p : check::WhoElseCanWrite(path_)) Problem(path_ + ": " + p);
    auto entries = config::DecodeConfig(text.value());
    if (!entries.ok()) {
      return Problem(path_ + ": " + entries.error().message() +
                     DecodingHint(text.value(), entries.error().message()));
    }
    if (entries.value().empty()) {
      return Problem(path_ + ": no entries: nothing is armed (add an entry to the list)");
    }
    // Decoding succeeded, so the text is an array of objects (or nulls), one
    // element per entry.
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

  void Report(const std::string& prefix, const check::Findings& findings) {
    for (const check::Finding& f : findings) {
      if (f.problem) {
        Problem(prefix + ": " + f.text);
      } else {
        platform::PrintLine(prefix + ": " + f.text);
      }
    }
  }

  // A test form's failure, where it happened.
  void Failed(size_t position, const platform::Error& error) noexcept override {
    try {
      Problem(entry_prefix_ + ", action " + std::to_string(position) +
              ": test run failed: " + error.message());
    } catch (...) {
      ok_ = false;
    }
  }

  // The keys of an options object against the fields of `type` (none when
  // the type is unknown: building names it).
  template <typename Prototype>
  void CheckOptionKeys(Prototype* type, std::string_view options,
                       std::vector<std::string> outer_keys, const std::string& outer,
                       const std::string& prefix) {
    if (type == nullptr) return;
    check::KeyScope scope{
        type->OptionFields(),  kInOptions,
        Documented(*type),     type->GetName(),
        std::move(outer_keys), "belongs on the " + outer + ", beside \"options\""};
    Report(prefix, check::CheckKeys(options, scope));
  }

  // The keys of an entry or action object, with the options of its type as
  // the keys that belong a level down.
  template <typename Prototype>
  void CheckOuterKeys(Prototype* type, std::string_view text, std::vector<platform::Field> fields,
                      const std::string& owner, const std::string& prefix) {
    check::KeyScope scope{fields, "", KeysOf(fields), owner, {}, ""};
    if (type != nullptr) {
      scope.elsewhere = Documented(*type);
      scope.belongs = "is an option of " + type->GetName() + " and belongs in \"options\"";
    }
    Report(prefix, check::CheckKeys(text, scope));
  }

  void CheckEntry(size_t n, const config::KillSwitchConfig& entry, std::string_view element) {
    const std::string prefix = path_ + ": entry " + std::to_string(n);
    entry_prefix_ = prefix;
    config::KillSwitchConfig fields_of;
    const std::vector<platform::Field> entry_fields = config::TriggerFields(fields_of);
    auto* trigger_type = Find(triggers_, entry.Type);
    CheckOuterKeys(trigger_type, element, entry_fields, "an entry", prefix);
    // Build what haltwatch would build once the missing options are named:
    // their empty-input error would only hide the rest.
    config::KillSwitchConfig built = entry;
    // A null entry (or action) has no members at all; building names it.
    const auto is_object = [](std::string_view text) { return !text.empty() && text[0] == '{'; };
    if (is_object(element) && !platform::FirstMissing(config::TriggerFields(built)).empty()) {
      Problem(prefix + ": " + kNoOptions);
      built.Options = "{}";
    } else {
      CheckOptionKeys(trigger_type, entry.Options, {"name", "type", "actions"}, "entry", prefix);
    }
    auto actions_text =
        platform::ArrayElements(check::BoundValue(element, entry_fields, "actions"));
    bool actions_built = true;
    std::vector<std::unique_ptr<actions::Action>> built_actions(entry.Actions.size());
    for (size_t j = 0; j < entry.Actions.size(); ++j) {
      const std::string action_prefix = prefix + ", action " + std::to_string(j + 1);
      const config::ActionConfig& action = entry.Actions[j];
      config::ActionConfig action_fields_of;
      const std::string_view action_text =
          actions_text.ok() && j < actions_text.value().size() ? actions_text.value()[j] : "null";
      auto* action_type = Find(actions_, action.Type);
      CheckOuterKeys(action_type, action_text, config::ActionFields(action_fields_of), "an action",
                     action_prefix);
      if (is_object(action_text) &&
          !platform::FirstMissing(config::ActionFields(built.Actions[j])).empty()) {
        Problem(action_prefix + ": " + kNoOptions);
        built.Actions[j].Options = "{}";
      } else {
        CheckOptionKeys(action_type, action.Options, {"type", "stage"}, "action", action_prefix);
      }
      auto one = actions::NewSingleAction(built.Actions[j]);
      if (!one.ok()) {
        Problem(action_prefix + ": " + one.error().message() +
                TypeHint(actions_, action.Type, "action"));
        actions_built = false;
        continue;
      }
      built_actions[j] = std::move(one).value();
    }
    std::vector<const actions::Action*> built_list;
    for (const auto& a : built_actions) built_list.push_back(a.get());
    const check::BuiltActions staged_actions{built.Actions, built_list};

    // The trigger alone: each action's error was named above.
    config::KillSwitchConfig bare = built;
    bare.Actions.clear();
    auto trigger = triggers::NewTrigger(bare);
    std::optional<check::Watched> watched;
    if (!trigger.ok()) {
      // haltwatch runs nothing of an entry it cannot build.
      actions_built = false;
      Problem(prefix + ": " + trigger.error().message() +
              TypeHint(triggers_, entry.Type, "trigger"));
    } else {
      Report(prefix, check::CheckTrigger(*trigger.value(), built, built_list));
      watched = check::WatchedBy(*trigger.value());
    }
    Report(prefix, check::CheckEntryOrder(watched ? watched->key : "", watched ? watched->what : "",
                                          earlier_));
    earlier_.push_back({n, check::ShutdownNow(staged_actions) >= 0 && actions_built,
                        watched ? watched->what : "", watched ? watched->key : ""});
    if (entry.Actions.empty()) {
      Problem(prefix + ": no actions: fires and runs nothing (add an \"actions\" list)");
    }
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    const std::vector<std::pair<size_t, check::Finding>> stages =
        check::CheckStages(staged_actions);
    for (size_t j = 0; j < built.Actions.size(); ++j) {
      if (!built_actions[j]) continue;
      check::Findings findings = programs_.Check(*built_actions[j], folder.empty() ? "." : folder);
      const std::string line = programs_.TakeAnnouncement();
      if (!line.empty()) platform::PrintLine(line);
      for (const auto& [place, f] : stages) {
        if (place == j) findings.push_back(f);
      }
      Report(prefix + ", action " + std::to_string(j + 1), findings);
    }
    if (run_actions_ && actions_built) {
      // The test forms wait as the real ones will: say so before.
      const int64_t wait = check::TimeoutSeconds(staged_actions);
      platform::PrintLine(prefix + ": test run of the actions" +
                          (wait > 0 ? ", which waits " + std::to_string(wait) +
                                          " s for its Timeout actions, as the real run will"
                                    : ""));
      // The actions the rules read, staged as haltwatch stages them.
      auto staged = actions::StageActions(built.Actions, std::move(built_actions));
      // Only test forms: a Shutdown prints its command line and starts nothing.
      if (staged->Run(true, env_, this).failed > 0) {
        ok_ = false;
      }
    }
  }

  const std::string& path_;
  const bool run_actions_;
  check::Programs& programs_;
  const platform::Env& env_;
  const std::vector<std::unique_ptr<triggers::DocumentedTrigger>> triggers_ =
      triggers::GetAllTriggers();
  const std::vector<std::unique_ptr<actions::DocumentedAction>> actions_ = actions::GetAllActions();
  std::string entry_prefix_;
  std::vector<check::Earlier> earlier_;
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
  // The test runs tell no service manager: the check is not the service.
  platform::Notifier silent;
  platform::Env env{platform::SystemSpawner(), platform::SystemClock(), silent, {}};
  check::Programs programs(env);
  bool all_ok = true;
  for (const std::string& file : files) {
    if (!FileCheck(file, run_actions, programs, env).Run()) all_ok = false;
  }
  return all_ok ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace haltwatch

int main(int argc, char** argv) {
  return haltwatch::cmd::RunMain("haltwatch-check", haltwatch::Run, argc, argv);
}
