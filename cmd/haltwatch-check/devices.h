// What a trigger would do if it were armed now: fire at once (a timer of
// no time, a device or interface that is absent and not waited for), wait
// for a name that can never exist, or miss what it is meant to catch.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_

#include <string_view>

#include "cmd/haltwatch-check/finding.h"
#include "internal/config.h"
#include "triggers/triggers.h"

namespace haltwatch::check {

// The findings for a built trigger of `entry`.
Findings CheckTrigger(triggers::Trigger& trigger, const config::KillSwitchConfig& entry);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
