// Fuzzes the decoding of a type's options: the input is the options text of
// every action and trigger type in the registries, built through
// NewSingleAction and NewTrigger exactly as a configuration entry would be.
// Building must never run anything, and each type may fail only in the ways
// its options allow.
#include <spawn.h>

#include <cstdint>
#include <map>
#include <string>

#include "actions/actions.h"
#include "fuzz/fuzz_util.h"
#include "platform/json.h"
#include "triggers/triggers.h"

namespace haltwatch::fuzz {
namespace {

// How a type may fail when the options text as a whole decodes.
struct Rules {
  bool replaces_reader_errors;  // every failure is its OptionMissingError
  std::string required;         // the key of its OptionMissingError, if any
};

const std::map<std::string, Rules>& ActionRules() {
  static const auto* rules = new std::map<std::string, Rules>{
      {"Print", {true, "message"}},    {"Timeout", {true, "duration"}},
      {"Command", {false, "command"}}, {"ShellScript", {false, "path"}},
      {"Shutdown", {false, ""}},
  };
  return *rules;
}

const std::map<std::string, Rules>& TriggerRules() {
  static const auto* rules = new std::map<std::string, Rules>{
      {"Timeout", {false, ""}},
      {"EthernetDisconnect", {false, "interfaceName"}},
      {"UsbDisconnect", {false, "deviceName"}},
  };
  return *rules;
}

std::string Missing(const std::string& key) {
  return "Error during config parsing: option " + key + " could not be parsed.";
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// `whole` is the verdict of the reader on the options text with no fields.
void CheckFailure(const std::string& what, const std::map<std::string, Rules>& table,
                  const std::string& type, const platform::Error& whole, const platform::Error& got,
                  const std::string& input) {
  const std::string shown = what + " " + type + " " + Escape(input) + ": " + got.message();
  FUZZ_CHECK(!got.message().empty() && got.message().find('\n') == std::string::npos, shown);
  auto rule = table.find(type);
  if (rule == table.end()) return;  // a type added later: one line is all we know
  const Rules& r = rule->second;
  if (r.replaces_reader_errors) {
    FUZZ_CHECK(got.message() == Missing(r.required), shown);
    return;
  }
  if (whole) {
    // A text that does not decode at all fails every type with that error.
    FUZZ_CHECK(got == whole, shown + " (reader: " + whole.message() + ")");
    return;
  }
  bool field_type_error = StartsWith(got.message(), "type error at ");
  bool missing = !r.required.empty() && got.message() == Missing(r.required);
  FUZZ_CHECK(field_type_error || missing, shown);
}

}  // namespace
}  // namespace haltwatch::fuzz

// Building never starts a program: every start goes through posix_spawn,
// and these definitions take the place of libc's in this executable.
extern "C" int posix_spawn(pid_t*, const char* path, const posix_spawn_file_actions_t*,
                           const posix_spawnattr_t*, char* const[], char* const[]) {
  FUZZ_CHECK(false, std::string("posix_spawn of ") + path + " while building");
  return -1;
}
extern "C" int posix_spawnp(pid_t*, const char* file, const posix_spawn_file_actions_t*,
                            const posix_spawnattr_t*, char* const[], char* const[]) {
  FUZZ_CHECK(false, std::string("posix_spawnp of ") + file + " while building");
  return -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Shutdown's Create reports a decoding failure on standard output.
  haltwatch::fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace haltwatch;
  std::string input(reinterpret_cast<const char*>(data), size);
  const platform::Error whole = platform::DecodeObject(input, {});
  if (whole) {
    FUZZ_CHECK(fuzz::StartsWith(whole.message(), "syntax error at line ") ||
                   fuzz::StartsWith(whole.message(), "type error at $"),
               fuzz::Escape(input) + ": " + whole.message());
  }

  for (const auto& prototype : actions::GetAllActions()) {
    config::ActionConfig entry;
    entry.Type = prototype->GetName();
    entry.Options = input;
    auto built = actions::NewSingleAction(entry);
    if (!built.ok()) {
      fuzz::CheckFailure("action", fuzz::ActionRules(), entry.Type, whole, built.error(), input);
    } else {
      FUZZ_CHECK(!whole, "action " + entry.Type + " built from " + fuzz::Escape(input));
    }
  }
  for (const auto& prototype : triggers::GetAllTriggers()) {
    config::KillSwitchConfig entry;
    entry.Type = prototype->GetName();
    entry.Options = input;
    auto built = triggers::NewTrigger(entry);
    if (!built.ok()) {
      fuzz::CheckFailure("trigger", fuzz::TriggerRules(), entry.Type, whole, built.error(), input);
    } else {
      FUZZ_CHECK(!whole, "trigger " + entry.Type + " built from " + fuzz::Escape(input));
    }
  }
  return 0;
}
