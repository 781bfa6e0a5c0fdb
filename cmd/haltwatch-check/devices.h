// What a trigger would do if it were armed now: fire at once (a timer of
// no time, a device or interface that is absent and not waited for), wait
// for a name that can never exist or that lies in another folder, or miss
// what it is meant to catch (a link state that is never "down", an
// interface on top of another).
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "cmd/haltwatch-check/finding.h"
#include "internal/config.h"
#include "triggers/triggers.h"

namespace haltwatch::check {

// The findings for a built trigger of `entry`, whose actions that build are
// `actions`.
Findings CheckTrigger(triggers::Trigger& trigger, const config::KillSwitchConfig& entry,
                      const std::vector<const actions::Action*>& actions);

// The disk or interface a device trigger watches.
struct Watched {
  std::string what;  // "disk "usb-X"", "interface "eth0""
  std::string key;   // the same for the same device
};
std::optional<Watched> WatchedBy(triggers::Trigger& trigger);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
