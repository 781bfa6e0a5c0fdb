// What the two device triggers share: waitTillConnected and Listen's
// sequence: wait until the device is present and print the armed lines,
// watch until it is gone, fire.
#ifndef HALTWATCH_TRIGGERS_DEVICE_WATCH_H_
#define HALTWATCH_TRIGGERS_DEVICE_WATCH_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "triggers/triggers.h"

namespace haltwatch::triggers {

// Whether the device called `name` is there now under the device root
// `root` (platform::Env). Runs once a second for days: it must not allocate.
using PresenceTest = bool (*)(const std::string& root, const std::string& name);
// Prints what a trigger says once the device is present.
using ArmedLines = void (*)(const std::string& name);

// With `wait`, tests until the device is present, sleeping one second on
// env's clock after each failed test, and then calls `armed` (when not null).
// Then tests until it is absent, sleeping one second after each test that
// found it, and fires `action` (in the test form when `test_run`). The first
// watching test follows the last waiting one at once.
// The service status names the device as `what` ("disk usb-X"): "waiting
// for WHAT (entry ...)" while it waits, "armed: WHAT (entry ...)" once armed.
actions::Outcome WatchDevice(const platform::Env& env, const std::string& name, bool wait,
                             PresenceTest present, ArmedLines armed, actions::StagedActions& action,
                             bool test_run, std::string_view what = {});

// root + dir + name + file, formed anew on each call in storage kept per
// thread, so that polling allocates nothing once the first test formed it.
// The reference is good until the thread's next call.
const std::string& DevicePath(const std::string& root, std::string_view dir,
                              const std::string& name, std::string_view file = {});

// What the two device triggers share: waitTillConnected and the watch
// sequence. Each brings its description, the option that names the device,
// its presence test and what it says once armed.
class DeviceTrigger : public DocumentedTrigger {
 public:
  actions::Outcome Listen(const platform::Env& env, bool test_run) override;

  bool WaitTillConnected = false;  // its default is in kWaitTillConnected

 private:
  virtual const std::string& device() const = 0;
  virtual PresenceTest presence() const = 0;
  virtual ArmedLines armed() const = 0;  // null: nothing is said once armed
  // How the service status names it: "disk usb-X", "link eth0 up".
  virtual std::string what() const = 0;
};

// The waitTillConnected row of a device trigger T's description.
template <typename T>
inline const config::Option<T> kWaitTillConnected{
    "waitTillConnected", &DeviceTrigger::WaitTillConnected, true,
    "Only trigger when device was connected before", "true"};

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_DEVICE_WATCH_H_
