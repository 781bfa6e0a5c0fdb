#include "actions/shutdown.h"

#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> Shutdown::Create(
    const config::ActionConfig& config) const {
  auto s = std::make_unique<Shutdown>();
  if (platform::Error err = platform::DecodeObject(config.Options, s->OptionFields())) {
    platform::PrintLine("Parsing Shutdown options failed.");
    return err;
  }
  // shutdown refuses an empty time; none means now, as the reference says.
  if (s->Timeout.empty()) s->Timeout = "now";
  s->shutdown_ = platform::Program{"shutdown", {"-h", s->Timeout}, false};
  s->commandLine_ = platform::MakeText("shutdown -h " + s->Timeout + "\n");
  s->executed_ = platform::MakeText("Shutdown executed...\n");
  s->testExecuted_ = platform::MakeText("Test Shutdown executed...\n");
  return std::unique_ptr<Action>(std::move(s));
}

Step Shutdown::DryExecute() {
  platform::Print(commandLine_);
  platform::Print(testExecuted_);
  return Step::Done();
}

Step Shutdown::Execute() { return Step::Run(shutdown_); }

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

std::string Shutdown::GetDescription() const {
  return "Shutsdown the machine by perfoming a ```shutdown -h now```";
}

std::string Shutdown::GetExample() const {
  return R"({"type": "Shutdown", "options": {"time": "+5"}, "stage": 1})";
}

std::vector<platform::Field> Shutdown::OptionFields() {
  return {platform::StringField("time", &Timeout)};
}

std::string Shutdown::GetName() const { return "Shutdown"; }

std::vector<config::ConfigOption> Shutdown::GetOptions() const {
  return {{"time", "string", "TIME parameter passed to shutdown as follows ```shutdown -h TIME```",
           "now"}};
}

}  // namespace haltwatch::actions
