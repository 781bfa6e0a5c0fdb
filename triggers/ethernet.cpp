#include "triggers/ethernet.h"

namespace haltwatch::triggers {

platform::Result<std::unique_ptr<EthernetDisconnect>> CreateEthernetDisconnect(const config::KillSwitchConfig&) {
  return platform::Error("not implemented");
}
platform::Result<std::unique_ptr<Trigger>> EthernetDisconnect::Create(const config::KillSwitchConfig&) const {
  return platform::Error("not implemented");
}
std::string EthernetDisconnect::GetDescription() const { return ""; }
std::string EthernetDisconnect::GetExample() const { return ""; }
std::string EthernetDisconnect::GetName() const { return "EthernetDisconnect"; }
std::vector<config::ConfigOption> EthernetDisconnect::GetOptions() const { return {}; }
void EthernetDisconnect::Listen() {}

}  // namespace haltwatch::triggers
