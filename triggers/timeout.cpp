#include "triggers/timeout.h"

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::triggers {

platform::Result<std::unique_ptr<Trigger>> TimeOut::Create(
    const config::KillSwitchConfig& config) const {
  auto t = std::make_unique<TimeOut>();
  if (platform::Error err = platform::DecodeObject(config.Options, t->OptionFields())) {
    return err;
  }
  auto staged = actions::NewAction(config.Actions);
  if (!staged.ok()) return staged.error();
  t->action = std::move(staged).value();
  return std::unique_ptr<Trigger>(std::move(t));
}

actions::Outcome TimeOut::Listen(bool test_run) {
  platform::PrintLine("TimeOut listens");
  platform::PrintLine(std::to_string(Duration));
  platform::Idle(platform::SecondsToNanos(Duration));
  platform::PrintLine("TimeOut fires");
  return actions::Fire(*action, test_run);
}

std::string TimeOut::GetDescription() const {
  return "Triggers after given duration. Mostly used for debugging.";
}

std::string TimeOut::GetExample() const {
  return R"({"type": "Timeout", "options": {"duration": 10}, "actions": []})";
}

std::vector<platform::Field> TimeOut::OptionFields() {
  // The option has no key of its own: the field name matches ignoring case.
  return {platform::IntField("Duration", &Duration)};
}

std::string TimeOut::GetName() const { return "Timeout"; }

std::vector<config::ConfigOption> TimeOut::GetOptions() const {
  return {{"duration", "int", "duration in seconds", "0"}};
}

}  // namespace haltwatch::triggers
