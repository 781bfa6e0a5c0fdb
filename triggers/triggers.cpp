#include "triggers/triggers.h"

#include "triggers/ethernet.h"
#include "triggers/timeout.h"
#include "triggers/usb.h"

namespace haltwatch::triggers {

std::vector<std::unique_ptr<DocumentedTrigger>> GetAllTriggers() {
  std::vector<std::unique_ptr<DocumentedTrigger>> all;
  all.push_back(std::make_unique<TimeOut>());
  all.push_back(std::make_unique<EthernetDisconnect>());
  all.push_back(std::make_unique<UsbDisconnect>());
  return all;
}

std::vector<std::unique_ptr<config::Documenter>> GetDocumenters() {
  std::vector<std::unique_ptr<config::Documenter>> docs;
  for (auto& t : GetAllTriggers()) docs.push_back(std::move(t));
  return docs;
}

platform::Result<std::unique_ptr<Trigger>> NewTrigger(const config::KillSwitchConfig& config) {
  for (const auto& prototype : GetAllTriggers()) {
    if (prototype->GetName() == config.Type) return prototype->Create(config);
  }
  return config::TypeNotFoundError("Trigger", config.Type);
}

}  // namespace haltwatch::triggers
