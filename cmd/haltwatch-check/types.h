// The action and trigger types the check has rules for, one row a type,
// each matched by what a built action or trigger is (a dynamic_cast), never
// by its type name. A registered type that no row matches would drop out of
// the check unseen; the unit test of this table walks the registries.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_TYPES_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_TYPES_H_

#include <optional>
#include <vector>

#include "actions/actions.h"
#include "cmd/haltwatch-check/devices.h"
#include "cmd/haltwatch-check/finding.h"
#include "internal/config.h"
#include "triggers/triggers.h"

namespace haltwatch::check {

struct ActionType {
  bool (*is)(const actions::Action& action);
  // Whether it changes something: runs a program, a script or a shutdown.
  // The others only print and wait.
  bool changes;
};

struct TriggerType {
  bool (*is)(const triggers::Trigger& trigger);
  // The findings for a built trigger of `entry`, whose actions that build
  // are `actions`.
  Findings (*check)(const triggers::Trigger& trigger, const config::KillSwitchConfig& entry,
                    const std::vector<const actions::Action*>& actions);
  // The disk or interface it watches; null for a trigger that watches none.
  std::optional<Watched> (*watched)(const triggers::Trigger& trigger);
};

const std::vector<ActionType>& ActionTypes();
const std::vector<TriggerType>& TriggerTypes();

// The row that matches, or null.
const ActionType* TypeOf(const actions::Action& action);
const TriggerType* TypeOf(const triggers::Trigger& trigger);

// Whether any of the actions changes something; one that did not build
// (null) or that no row knows counts as changing.
bool ChangesSomething(const std::vector<const actions::Action*>& actions);

// The findings for a built trigger (none for a type no row knows).
Findings CheckTrigger(const triggers::Trigger& trigger, const config::KillSwitchConfig& entry,
                      const std::vector<const actions::Action*>& actions);

// The disk or interface a device trigger watches.
std::optional<Watched> WatchedBy(const triggers::Trigger& trigger);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_TYPES_H_
