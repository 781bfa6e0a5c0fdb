// The UsbDisconnect trigger: fires when a disk's entry under /dev/disk/by-id/ disappears.
#ifndef HALTWATCH_TRIGGERS_USB_H_
#define HALTWATCH_TRIGGERS_USB_H_

#include <memory>
#include <string>

#include "triggers/device_watch.h"

namespace haltwatch::triggers {

class UsbDisconnect : public DeviceTrigger {
 public:
  platform::Result<std::unique_ptr<Trigger>> Create(
      const config::KillSwitchConfig& config) const override;

  std::string DeviceName;

 private:
  const DeviceKind& kind() const override;
  std::string& device() override { return DeviceName; }
};

// Builds the trigger from one entry: waitTillConnected defaults to true,
// deviceName is required.
inline platform::Result<std::unique_ptr<UsbDisconnect>> CreateUsbDisconnect(
    const config::KillSwitchConfig& config) {
  return CreateDeviceTrigger<UsbDisconnect>(config);
}

inline platform::Result<std::unique_ptr<Trigger>> UsbDisconnect::Create(
    const config::KillSwitchConfig& config) const {
  return AsTrigger(CreateUsbDisconnect(config));
}

// Whether /dev/disk/by-id/NAME exists; only "does not exist" counts as absent.
bool isUsbConnected(const std::string& name);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_USB_H_
