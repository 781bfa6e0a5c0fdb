#include "actions/shutdown.h"

#include "platform/json.h"
#include "platform/output.h"
#include "platform/process.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> Shutdown::Create(const config::ActionConfig& config,
                                                           ActionResultChan c) const {
  auto s = std::make_unique<Shutdown>();
  if (platform::Error err = platform::DecodeObject(config.Options, s->OptionFields())) {
    platform::PrintLine("Parsing Shutdown options failed.");
    return err;
  }
  // shutdown refuses an empty time; none means now, as the reference says.
  if (s->Timeout.empty()) s->Timeout = "now";
  s->ActionChan = c;
  return std::unique_ptr<Action>(std::move(s));
}

void Shutdown::DryExecute() {
  platform::Print("shutdown -h " + Timeout + "\n");
  platform::PrintLine("Test Shutdown executed...");
  ActionChan->Send({});
}

void Shutdown::Execute() {
  // A shutdown that did not happen is reported as the failure it is, so that
  // the stage's error line shows it too.
  if (platform::Error err = platform::RunPlain("shutdown", {"-h", Timeout})) {
    platform::PrintLine("Failed to initiate shutdown: " + err.message());
    ActionChan->Send(err);
    return;
  }
  platform::PrintLine("Shutdown executed...");
  ActionChan->Send({});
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
