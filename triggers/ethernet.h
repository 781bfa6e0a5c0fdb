// The EthernetDisconnect trigger: fires when a network interface's link goes down.
#ifndef HALTWATCH_TRIGGERS_ETHERNET_H_
#define HALTWATCH_TRIGGERS_ETHERNET_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "triggers/triggers.h"

namespace haltwatch::triggers {

class EthernetDisconnect;
// Builds the trigger from one entry: waitTillConnected defaults to true, the
// name is required.
platform::Result<std::unique_ptr<EthernetDisconnect>> CreateEthernetDisconnect(
    const config::KillSwitchConfig& config);

class EthernetDisconnect : public DocumentedTrigger {
 public:
  platform::Result<std::unique_ptr<Trigger>> Create(
      const config::KillSwitchConfig& config) const override;
  std::string GetDescription() const override;
  std::string GetExample() const override;
  std::string GetName() const override;
  std::vector<config::ConfigOption> GetOptions() const override;
  std::vector<platform::Field> OptionFields() override;
  void Listen() override;

  // A prototype's fields stay empty; Create starts from true.
  bool WaitTillConnected = false;
  std::string InterfaceName;

 private:
  friend platform::Result<std::unique_ptr<EthernetDisconnect>> CreateEthernetDisconnect(
      const config::KillSwitchConfig& config);
  std::unique_ptr<actions::Action> action;
};

// Whether /sys/class/net/NAME/operstate reads as anything but "down"; a read
// failure is printed and counts as not connected.
bool isEthernetConnected(const std::string& name);

// The same test without the print, for haltwatch-check: the read error, or
// in *up whether the state is anything but "down".
platform::Error LinkState(const std::string& name, bool* up);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_ETHERNET_H_
