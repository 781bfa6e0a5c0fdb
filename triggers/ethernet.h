// The EthernetDisconnect trigger: fires when a network interface's link goes down.
#ifndef HALTWATCH_TRIGGERS_ETHERNET_H_
#define HALTWATCH_TRIGGERS_ETHERNET_H_

#include <memory>
#include <string>

#include "triggers/device_watch.h"

namespace haltwatch::triggers {

class EthernetDisconnect : public DeviceTrigger {
 public:
  platform::Result<std::unique_ptr<Trigger>> Create(
      const config::KillSwitchConfig& config) const override;

  std::string InterfaceName;

 private:
  const DeviceKind& kind() const override;
  std::string& device() override { return InterfaceName; }
};

// Builds the trigger from one entry: waitTillConnected defaults to true,
// interfaceName is required.
inline platform::Result<std::unique_ptr<EthernetDisconnect>> CreateEthernetDisconnect(
    const config::KillSwitchConfig& config) {
  return CreateDeviceTrigger<EthernetDisconnect>(config);
}

inline platform::Result<std::unique_ptr<Trigger>> EthernetDisconnect::Create(
    const config::KillSwitchConfig& config) const {
  return AsTrigger(CreateEthernetDisconnect(config));
}

// Whether /sys/class/net/NAME/operstate reads as anything but "down"; a read
// failure is printed and counts as not connected.
bool isEthernetConnected(const std::string& name);

// The same test without the print, for haltwatch-check: the read error, or
// in *up whether the state is anything but "down".
platform::Error LinkState(const std::string& name, bool* up);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_ETHERNET_H_
