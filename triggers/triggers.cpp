#include "triggers/triggers.h"

#include "triggers/ethernet.h"
#include "triggers/timeout.h"
#include "triggers/usb.h"

namespace haltwatch::triggers {

namespace {

// One registered type: found by its name, built without a prototype.
struct TriggerType {
  std::string_view name;
  platform::Result<std::unique_ptr<Trigger>> (*build)(const config::KillSwitchConfig&);
  std::unique_ptr<DocumentedTrigger> (*prototype)();
};

template <typename T>
TriggerType TypeOf() {
  return {T::kDescription.name, &T::Build,
          []() -> std::unique_ptr<DocumentedTrigger> { return std::make_unique<T>(); }};
}

// In registry order.
const std::vector<TriggerType>& Types() {
  static const std::vector<TriggerType> types = {TypeOf<TimeOut>(), TypeOf<EthernetDisconnect>(),
                                                 TypeOf<UsbDisconnect>()};
  return types;
}

}  // namespace

std::vector<std::unique_ptr<DocumentedTrigger>> GetAllTriggers() {
  std::vector<std::unique_ptr<DocumentedTrigger>> all;
  for (const TriggerType& t : Types()) all.push_back(t.prototype());
  return all;
}

std::vector<std::unique_ptr<config::Documenter>> GetDocumenters() {
  std::vector<std::unique_ptr<config::Documenter>> docs;
  for (auto& t : GetAllTriggers()) docs.push_back(std::move(t));
  return docs;
}

platform::Result<std::unique_ptr<Trigger>> NewTrigger(const config::KillSwitchConfig& config) {
  for (const TriggerType& t : Types()) {
    if (t.name == config.Type) return t.build(config);
  }
  return config::TypeNotFoundError("Trigger", config.Type);
}

}  // namespace haltwatch::triggers
