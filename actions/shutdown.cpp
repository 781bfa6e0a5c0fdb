#include "actions/shutdown.h"

namespace haltwatch::actions {

const config::Description<Shutdown> Shutdown::kDescription{
    "Shutdown",
    "Shutsdown the machine by perfoming a ```shutdown -h now```",
    R"({"type": "Shutdown", "options": {"time": "+5"}, "stage": 1})",
    {
        {"time", &Shutdown::Timeout, "now",
         "TIME parameter passed to shutdown as follows ```shutdown -h TIME```", "now"},
    },
    // Building's last step.
    [](Shutdown& s, platform::Error decoded) -> platform::Error {
      if (decoded) {
        platform::PrintLine("Parsing Shutdown options failed.");
        return decoded;
      }
      // shutdown refuses an empty time: it means now, as absent does.
      if (s.Timeout.empty()) s.Timeout = "now";
      s.shutdown_ = platform::Program{"shutdown", {"-h", s.Timeout}, false};
      s.commandLine_ = platform::MakeText("shutdown -h " + s.Timeout + "\n");
      s.executed_ = platform::MakeText("Shutdown executed...\n");
      s.testExecuted_ = platform::MakeText("Test Shutdown executed...\n");
      return {};
    },
};

Step Shutdown::DryExecute() {
  platform::Print(commandLine_);
  platform::Print(testExecuted_);
  return Step::Done();
}

// Whatever else fails, the machine must still go down once a task or a
// descriptor frees.
Step Shutdown::Execute() { return Step::RunKeepTrying(shutdown_); }

platform::Error Shutdown::Ended(bool, platform::ProgramEnd end) {
  // A shutdown that did not happen is reported as the failure it is, so that
  // the stage's error line shows it too.
  if (end.error) {
    platform::PrintLine("Failed to initiate shutdown: " + end.error.message());
    return std::move(end.error);
  }
  platform::Print(executed_);
  return {};
}

}  // namespace haltwatch::actions
