// The UsbDisconnect trigger: fires when a disk's entry under /dev/disk/by-id/
// disappears.
#ifndef HALTWATCH_TRIGGERS_USB_H_
#define HALTWATCH_TRIGGERS_USB_H_

#include <string>

#include "triggers/device_watch.h"

namespace haltwatch::triggers {

class UsbDisconnect : public DescribedTrigger<UsbDisconnect, DeviceTrigger> {
 public:
  static const config::Description<UsbDisconnect> kDescription;

  std::string DeviceName;

 private:
  std::string what() const override { return "disk " + DeviceName; }
  const std::string& device() const override { return DeviceName; }
  PresenceTest presence() const override;
  ArmedLines armed() const override;
};

// Whether /dev/disk/by-id/NAME exists; only "does not exist" counts as absent.
// Whether ROOT/dev/disk/by-id/NAME is there.
bool isUsbConnected(const std::string& root, const std::string& name);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_USB_H_
