// haltwatch: a kill switch. Arms the configured triggers one after another and
// runs their staged actions when they fire.
#include <string>
#include <vector>

#include "actions/actions.h"
#include "cmd/entry.h"
#include "cmd/haltwatch/documentation.h"
#include "internal/config.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/flags.h"
#include "platform/output.h"
#include "platform/quote.h"
#include "triggers/triggers.h"

namespace haltwatch {
namespace {

using cmd::kExitFailed;
using cmd::kExitOk;
using cmd::kExitUsage;

int Run(int argc, char** argv) {
  platform::PrepareStandardStreams();

  std::string configFilePath;
  bool showDoc = false;
  bool testRun = false;
  platform::FlagSet flags(argc > 0 ? argv[0] : "haltwatch");
  flags.String("c", &configFilePath, "path to config file");
  flags.Bool("d", &showDoc, "show doc");
  flags.Bool("t", &testRun, "test run");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> rest;
  switch (flags.Parse(args, &rest)) {
    case platform::FlagSet::Outcome::kHelp:
      return kExitOk;
    case platform::FlagSet::Outcome::kError:
      return kExitUsage;
    case platform::FlagSet::Outcome::kOk:
      break;
  }

  if (showDoc) {
    platform::Print(GetDocumentation());
    return kExitOk;
  }
  // Nothing to arm is a failure: a service started without its -c must not
  // look like one that ran.
  if (configFilePath.empty()) {
    platform::PrintLine("No config file given. Use --help to show usage.");
    for (const std::string& word : rest) {
      if (!platform::StatPath(word).ok()) continue;
      // As given, unless quoting shows what it holds (a line end, say).
      const std::string quoted = platform::QuoteText(word);
      platform::PrintError("did you mean -c " +
                           (quoted == "\"" + word + "\"" ? word : quoted) + "?\n");
      break;
    }
    return kExitUsage;
  }
  // The scan stops at the first word that is not a switch, so a -t after it
  // would be lost and a test run would become a real one: refuse to run.
  if (!rest.empty()) {
    flags.Fail("unexpected argument " + platform::QuoteText(rest.front()) +
               ": switches after it would not be read, so nothing runs");
    return kExitUsage;
  }

  auto text = platform::ReadWholeFile(configFilePath);
  if (!text.ok()) {
    platform::PrintLine("Error loading config file:  " + text.error().message());
    return kExitFailed;
  }
  auto entries = config::DecodeConfig(text.value());
  if (!entries.ok()) {
    platform::PrintLine(entries.error().message());
    return kExitFailed;
  }
  // Each entry is built only when the one before it has fired and finished.
  int64_t failed = 0;
  for (const config::KillSwitchConfig& entry : entries.value()) {
    auto trigger = triggers::NewTrigger(entry);
    if (!trigger.ok()) {
      platform::PrintLine(trigger.error().message());
      return kExitFailed;
    }
    failed += trigger.value()->Listen(testRun).failed;
  }
  return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace
}  // namespace haltwatch

int main(int argc, char** argv) {
  return haltwatch::cmd::RunMain("haltwatch", haltwatch::Run, argc, argv);
}
