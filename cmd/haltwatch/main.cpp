// haltwatch: a kill switch. Arms the configured triggers one after another and
// runs their staged actions when they fire.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "cmd/entry.h"
#include "cmd/haltwatch/documentation.h"
#include "internal/config.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/flags.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/quote.h"
#include "triggers/triggers.h"

namespace haltwatch {
namespace {

using cmd::kExitFailed;
using cmd::kExitOk;
using cmd::kExitUsage;

// Prints a loading or building error; the service manager's status says it too.
int Failed(platform::Notifier& notifier, const std::string& line) {
  platform::PrintLine(line);
  notifier.Status(line);
  return kExitFailed;
}

// Whether descriptor `fd` is the stream systemd names in JOURNAL_STREAM
// ("DEVICE:INODE"), which it sets where it connects one to the journal.
bool IsTheJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  struct stat st {};
  return stream != nullptr && std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) == 2 &&
         ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// Under systemd, that an entry fired and how it went also goes to the journal
// as a line of its own on standard error (notice, or warning when an action
// failed): after a run that ends with status 0 systemd drops the unit's
// Status, and this line is what systemctl status still shows. When standard output is that
// same stream, the line joins its queue instead, so that it cannot land inside
// a message still going out; otherwise it is sent at once, never waiting.
void TellJournal(bool journal, bool failed, const std::string& line) {
  if (!journal) return;
  const std::string text = (failed ? "<4>" : "<5>") + line + "\n";
  if (IsTheJournal(STDOUT_FILENO)) {
    platform::Print(text);
  } else {
    ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

int Run(int argc, char** argv) {
  platform::PrepareStandardStreams();
  platform::Notifier notifier;
  notifier.Start();
  platform::RaiseDescriptorLimit();
  platform::Env env{platform::SystemSpawner(), platform::SystemClock(), notifier, {}};
  const bool journal = IsTheJournal(STDERR_FILENO);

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
      platform::PrintError("did you mean -c " + (quoted == "\"" + word + "\"" ? word : quoted) +
                           "?\n");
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
  if (!text.ok()) return Failed(notifier, "Error loading config file:  " + text.error().message());
  auto entries = config::DecodeConfig(text.value());
  if (!entries.ok()) return Failed(notifier, entries.error().message());
  const std::vector<config::KillSwitchConfig>& list = entries.value();
  if (list.empty()) notifier.Ready();
  // Each entry is built only when the one before it has fired and finished.
  int64_t failed = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    notifier.SetEntry(i + 1, list.size(), list[i].Name);
    auto trigger = triggers::NewTrigger(list[i]);
    if (!trigger.ok()) return Failed(notifier, trigger.error().message());
    if (i == 0) notifier.Ready();
    const actions::Outcome o = trigger.value()->Listen(env, testRun);
    failed += o.failed;
    if (notifier.Notifying() || journal) {
      const std::string fired =
          "entry " + std::to_string(i + 1) + " fired: " + std::to_string(o.actions) +
          (o.actions == 1 ? " action, " : " actions, ") + std::to_string(o.failed) + " failed";
      notifier.Status(fired);
      TellJournal(journal, o.failed > 0, fired);
    }
  }
  return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace
}  // namespace haltwatch

int main(int argc, char** argv) {
  return haltwatch::cmd::RunMain("haltwatch", haltwatch::Run, argc, argv);
}
