#include "triggers/device_watch.h"

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/notify.h"

namespace haltwatch::triggers {
namespace {

std::string& Root() {
  static std::string root;
  return root;
}

}  // namespace

actions::Outcome WatchDevice(const std::string& name, bool wait, PresenceTest present,
                             ArmedLines armed, actions::StagedActions& action, bool test_run,
                             std::string_view what) {
  const bool notify = platform::Notifying() && !what.empty();
  if (wait) {
    if (notify && !present(name)) {
      platform::NotifyStatus("waiting for " + std::string(what) + " " +
                             platform::NotifyEntryLabel(true));
    }
    while (!present(name)) platform::Idle(platform::kPollPauseNanos);
    if (armed != nullptr) armed(name);
  }
  if (notify) {
    platform::NotifyStatus("armed: " + std::string(what) + " " + platform::NotifyEntryLabel(false));
  }
  while (present(name)) platform::Idle(platform::kPollPauseNanos);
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
  return WatchDevice(device(), WaitTillConnected, presence(), armed(), *action, test_run,
                     platform::Notifying() ? what() : std::string());
}

}  // namespace haltwatch::triggers
