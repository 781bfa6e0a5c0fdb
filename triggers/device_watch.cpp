/*
 * Blocks the calling thread on a device's presence, polled through a function pointer, and fires
 * the staged actions once a test finds it gone. DeviceTrigger::Listen hands WatchDevice the
 * derived trigger's name, test and armed lines. The presence tests form their paths with
 * DevicePath.
 */
#include "triggers/device_watch.h"

#include "platform/background.h"
#include "platform/clock.h"

namespace haltwatch::triggers {
actions::Outcome WatchDevice(const platform::Env& env, const std::string& name, bool wait,
                             PresenceTest present, ArmedLines armed, actions::StagedActions& action,
                             bool test_run, std::string_view what) {
  platform::Notifier& notifier = env.notifier;
  const std::string& root = env.device_root;
  const bool notify = notifier.Notifying() && !what.empty();
  if (wait) {
    // Tested once more than the loop needs, so that a device already there is not reported as
    // waited for.
    if (notify && !present(root, name)) {
      notifier.Status("waiting for " + std::string(what) + " " + notifier.EntryLabel(true));
    }
    while (!present(root, name)) platform::Idle(env.clock, platform::kPollPauseNanos);
    if (armed != nullptr) armed(name);
  }
  if (notify) notifier.Status("armed: " + std::string(what) + " " + notifier.EntryLabel(false));
  while (present(root, name)) platform::Idle(env.clock, platform::kPollPauseNanos);
  return actions::Fire(action, env, test_run);
}

const std::string& DevicePath(const std::string& root, std::string_view dir,
                              const std::string& name, std::string_view file) {
  thread_local std::string path;
  path.assign(root).append(dir).append(name).append(file);
  return path;
}

actions::Outcome DeviceTrigger::Listen(const platform::Env& env, bool test_run) {
  // An empty description turns status reports off in WatchDevice, so the string is formed only
  // while the notifier is on.
  return WatchDevice(env, device(), WaitTillConnected, presence(), armed(), *action, test_run,
                     env.notifier.Notifying() ? what() : std::string());
}

}  // namespace haltwatch::triggers
