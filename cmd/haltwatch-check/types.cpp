/*
 * Builds the two tables that tell the check how to treat each action and trigger type, and answers
 * questions from them. Templates stamp out each row as plain function pointers, so a caller
 * holding only a base reference reaches a check written for the concrete type. Every query goes
 * through TypeOf first, and what an unmatched object yields is decided by each query.
 */
#include "cmd/haltwatch-check/types.h"

#include <type_traits>

#include "actions/printer.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/timeout.h"
#include "actions/unix_command.h"
#include "triggers/ethernet.h"
#include "triggers/timeout.h"
#include "triggers/usb.h"

namespace haltwatch::check {
namespace {

// Also true for a class derived from T, so if two rows were related by inheritance, TypeOf would
// return the earlier one.
template <typename T, typename Base>
bool Is(const Base& built) {
  return dynamic_cast<const T*>(&built) != nullptr;
}

template <typename T>
ActionType Action(bool changes) {
  return {Is<T, actions::Action>, changes};
}

// A trigger's row from its check and what it watches, each given the
// trigger as its own type.
template <typename T, auto kCheck, auto kWatched = nullptr>
TriggerType Trigger() {
  TriggerType row{Is<T, triggers::Trigger>,
                  [](const triggers::Trigger& t, const config::KillSwitchConfig& entry,
                     const std::vector<const actions::Action*>& actions) {
                    // The cast is unchecked: it is valid only once this row's `is` has matched,
                    // which CheckTrigger ensures by going through TypeOf.
                    const T& as = static_cast<const T&>(t);
                    // A check that takes the trigger alone is called without the entry and
                    // actions; the branch not chosen is discarded at compile time, so either
                    // signature fits.
                    if constexpr (std::is_invocable_v<decltype(kCheck), const T&>) {
                      return kCheck(as);
                    } else {
                      return kCheck(as, entry, actions);
                    }
                  },
                  nullptr};
  if constexpr (!std::is_null_pointer_v<decltype(kWatched)>) {
    row.watched = [](const triggers::Trigger& t) -> std::optional<Watched> {
      return kWatched(static_cast<const T&>(t));
    };
  }
  return row;
}

}  // namespace

const std::vector<ActionType>& ActionTypes() {
  // Built on the first call and kept until the program ends, so the row pointers TypeOf returns
  // stay valid.
  static const std::vector<ActionType> types = {
      Action<actions::Printer>(false), Action<actions::TimeOut>(false),
      Action<actions::Command>(true),  Action<actions::ShellScript>(true),
      Action<actions::Shutdown>(true),
  };
  return types;
}

const std::vector<TriggerType>& TriggerTypes() {
  static const std::vector<TriggerType> types = {
      Trigger<triggers::UsbDisconnect, CheckDisk, WatchedDisk>(),
      Trigger<triggers::EthernetDisconnect, CheckInterface, WatchedInterface>(),
      Trigger<triggers::TimeOut, CheckTimer>(),
  };
  return types;
}

const ActionType* TypeOf(const actions::Action& action) {
  for (const ActionType& t : ActionTypes()) {
    if (t.is(action)) return &t;
  }
  return nullptr;
}

const TriggerType* TypeOf(const triggers::Trigger& trigger) {
  for (const TriggerType& t : TriggerTypes()) {
    if (t.is(trigger)) return &t;
  }
  return nullptr;
}

bool ChangesSomething(const std::vector<const actions::Action*>& actions) {
  // An empty list gives false; otherwise the first action that is null, unknown or marked as
  // changing settles it.
  for (const actions::Action* a : actions) {
    const ActionType* type = a == nullptr ? nullptr : TypeOf(*a);
    if (type == nullptr || type->changes) return true;
  }
  return false;
}

Findings CheckTrigger(const triggers::Trigger& trigger, const config::KillSwitchConfig& entry,
                      const std::vector<const actions::Action*>& actions) {
  const TriggerType* type = TypeOf(trigger);
  return type == nullptr ? Findings{} : type->check(trigger, entry, actions);
}

std::optional<Watched> WatchedBy(const triggers::Trigger& trigger) {
  const TriggerType* type = TypeOf(trigger);
  if (type == nullptr || type->watched == nullptr) return std::nullopt;
  return type->watched(trigger);
}

}  // namespace haltwatch::check
