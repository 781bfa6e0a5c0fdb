// What the two device triggers share: the record part (waitTillConnected, the
// entry's actions), Create's steps and Listen's sequence: wait until the
// device is present and print the armed lines, watch until it is gone, fire.
// Each trigger brings its options, its presence test and its texts.
#ifndef HALTWATCH_TRIGGERS_DEVICE_WATCH_H_
#define HALTWATCH_TRIGGERS_DEVICE_WATCH_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "triggers/triggers.h"

namespace haltwatch::triggers {

// Whether the device called `name` is there now. Runs once a second for days:
// it must not allocate.
using PresenceTest = bool (*)(const std::string& name);
// Prints what a trigger says once the device is present.
using ArmedLines = void (*)(const std::string& name);

// With `wait`, tests until the device is present, sleeping one second after
// each failed test, and then calls `armed` (when not null). Then tests until
// it is absent, sleeping one second after each test that found it, and fires
// `action` (in the test form when `test_run`). The first watching test
// follows the last waiting one at once.
actions::Outcome WatchDevice(const std::string& name, bool wait, PresenceTest present,
                             ArmedLines armed, actions::StagedActions& action, bool test_run);

// ROOT + dir + name + file, formed anew on each call in storage kept per
// thread, so that polling allocates nothing once the first test formed it.
// The reference is good until the thread's next call.
const std::string& DevicePath(std::string_view dir, const std::string& name,
                              std::string_view file = {});

// Moves /dev and /sys under `root` (no slash at its end; empty is the real
// system) so that unit tests can build the device trees in a folder.
void SetDeviceRootForTesting(std::string root);

// What sets one device trigger apart from the other: its texts, the option
// that names the device, its presence test and what it says once armed.
struct DeviceKind {
  const char* name;
  const char* description;
  const char* example;
  const char* nameKey;   // required
  const char* nameHelp;  // the option's description
  PresenceTest present;
  ArmedLines armed;  // null: the trigger says nothing once armed
};

class DeviceTrigger : public DocumentedTrigger {
 public:
  std::string GetDescription() const override;
  std::string GetExample() const override;
  std::string GetName() const override;
  std::vector<config::ConfigOption> GetOptions() const override;
  std::vector<platform::Field> OptionFields() override;
  actions::Outcome Listen(bool test_run) override;

  // Create's steps on a new value: waitTillConnected becomes true before
  // decoding (so only a present key changes it), the options decode with
  // OptionFields(), an empty name is an OptionMissingError, then the entry's
  // actions are built.
  platform::Error Build(const config::KillSwitchConfig& config);

  // A prototype's fields stay empty; Create starts from true.
  bool WaitTillConnected = false;

 private:
  virtual const DeviceKind& kind() const = 0;
  virtual std::string& device() = 0;

  std::unique_ptr<actions::StagedActions> action;
};

// A new T built from one entry by DeviceTrigger::Build.
template <typename T>
platform::Result<std::unique_ptr<T>> CreateDeviceTrigger(const config::KillSwitchConfig& config) {
  auto t = std::make_unique<T>();
  if (platform::Error err = t->Build(config)) return err;
  return t;
}

template <typename T>
platform::Result<std::unique_ptr<Trigger>> AsTrigger(platform::Result<std::unique_ptr<T>> t) {
  if (!t.ok()) return t.error();
  return std::unique_ptr<Trigger>(std::move(t).value());
}

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_DEVICE_WATCH_H_
