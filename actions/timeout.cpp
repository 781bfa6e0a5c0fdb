#include "actions/timeout.h"

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> TimeOut::Create(
    const config::ActionConfig& config) const {
  auto t = std::make_unique<TimeOut>();
  if (platform::DecodeObject(config.Options, t->OptionFields())) {
    return platform::Error(config::OptionMissingError{"duration"});
  }
  t->waiting_ = platform::MakeText("Waiting " + std::to_string(t->Duration) + " seconds\n");
  return std::unique_ptr<Action>(std::move(t));
}

Step TimeOut::Execute() {
  platform::Print(waiting_);
  return Step::Wait(platform::SecondsToNanos(Duration));
}

// The test form waits exactly like the real one.
Step TimeOut::DryExecute() { return Execute(); }

std::string TimeOut::GetDescription() const {
  return "\nWaits given duration in seconds.\nThis can be used to wait a certain amount of time "
         "before continuing to the next Stage\n\t";
}

std::string TimeOut::GetExample() const {
  return R"({"type": "Timeout", "options": {"duration": 5}, "stage": 1})";
}

std::vector<platform::Field> TimeOut::OptionFields() {
  return {platform::IntField("duration", &Duration)};
}

std::string TimeOut::GetName() const { return "Timeout"; }

std::vector<config::ConfigOption> TimeOut::GetOptions() const {
  return {{"duration", "int", "duration in seconds", "0"}};
}

}  // namespace haltwatch::actions
