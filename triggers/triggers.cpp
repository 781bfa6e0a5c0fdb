/*
 * Keeps the one table of trigger types and builds triggers from config entries through it; Adopt
 * adds the entry's actions to a trigger being built.
 */
#include "triggers/triggers.h"

#include "triggers/ethernet.h"
#include "triggers/timeout.h"
#include "triggers/usb.h"

namespace haltwatch::triggers {

namespace {

// In registry order.
const config::Registry<DocumentedTrigger>& Types() {
  // Built on the first call and kept, so later lookups share one table.
  static const auto types =
      config::Registry<DocumentedTrigger>::Of<TimeOut, EthernetDisconnect, UsbDisconnect>(
          "Trigger");
  return types;
}

}  // namespace

platform::Error DocumentedTrigger::Adopt(const config::KillSwitchConfig& config) {
  // On failure `action` keeps its former value.
  auto staged = actions::NewAction(config.Actions);
  if (!staged.ok()) return staged.error();
  action = std::move(staged).value();
  return {};
}

std::vector<std::unique_ptr<DocumentedTrigger>> GetAllTriggers() { return Types().Prototypes(); }

std::vector<std::unique_ptr<config::Documenter>> GetDocumenters() { return Types().Documenters(); }

platform::Result<std::unique_ptr<Trigger>> NewTrigger(const config::KillSwitchConfig& config) {
  return Types().Build(config);
}

}  // namespace haltwatch::triggers
