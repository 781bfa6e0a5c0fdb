// The EthernetDisconnect trigger: fires when a network interface's link goes
// down.
#ifndef HALTWATCH_TRIGGERS_ETHERNET_H_
#define HALTWATCH_TRIGGERS_ETHERNET_H_

#include <string>

#include "triggers/device_watch.h"

namespace haltwatch::triggers {

// Whether ROOT/sys/class/net/NAME/operstate reads as anything but "down"; a
// read failure is printed and counts as not connected.
bool isEthernetConnected(const std::string& root, const std::string& name);

class EthernetDisconnect : public DescribedTrigger<EthernetDisconnect, DeviceTrigger> {
 public:
  static const config::Description<EthernetDisconnect> kDescription;

  std::string InterfaceName;

 private:
  std::string what() const override { return "link " + InterfaceName + " up"; }
  const std::string& device() const override { return InterfaceName; }
  PresenceTest presence() const override { return isEthernetConnected; }
  ArmedLines armed() const override { return nullptr; }  // says nothing once armed
};

// The same test without the print, for haltwatch-check: the read error, or
// in *up whether the state is anything but "down".
platform::Error LinkState(const std::string& root, const std::string& name, bool* up);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_ETHERNET_H_
