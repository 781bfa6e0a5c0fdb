#include "triggers/device_watch.h"

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace haltwatch::triggers {
namespace {

std::string& Root() {
  static std::string root;
  return root;
}

}  // namespace

actions::Outcome WatchDevice(const std::string& name, bool wait, PresenceTest present,
                             ArmedLines armed, actions::StagedActions& action, bool test_run) {
  if (wait) {
    while (!present(name)) platform::Idle(platform::kNanosPerSecond);
    if (armed != nullptr) armed(name);
  }
  while (present(name)) platform::Idle(platform::kNanosPerSecond);
  return actions::Fire(action, test_run);
}

const std::string& DevicePath(std::string_view dir, const std::string& name,
                              std::string_view file) {
  thread_local std::string path;
  path.assign(Root()).append(dir).append(name).append(file);
  return path;
}

void SetDeviceRootForTesting(std::string root) { Root() = std::move(root); }

actions::Outcome DeviceTrigger::Listen(bool test_run) {
  const DeviceKind& k = kind();
  return WatchDevice(device(), WaitTillConnected, k.present, k.armed, *action, test_run);
}

std::string DeviceTrigger::GetDescription() const { return kind().description; }

std::string DeviceTrigger::GetExample() const { return kind().example; }

std::string DeviceTrigger::GetName() const { return kind().name; }

std::vector<config::ConfigOption> DeviceTrigger::GetOptions() const {
  return {
      {"waitTillConnected", "bool", "Only trigger when device was connected before", "true"},
      {kind().nameKey, "string", kind().nameHelp, "\"\""},
  };
}

std::vector<platform::Field> DeviceTrigger::OptionFields() {
  return {platform::BoolField("waitTillConnected", &WaitTillConnected),
          platform::StringField(kind().nameKey, &device())};
}

platform::Error DeviceTrigger::Build(const config::KillSwitchConfig& config) {
  WaitTillConnected = true;
  if (platform::Error err = platform::DecodeObject(config.Options, OptionFields())) return err;
  if (device().empty()) return platform::Error(config::OptionMissingError{kind().nameKey});
  auto staged = actions::NewAction(config.Actions);
  if (!staged.ok()) return staged.error();
  action = std::move(staged).value();
  return {};
}

}  // namespace haltwatch::triggers
