// The UsbDisconnect trigger: fires when a disk's entry under /dev/disk/by-id/ disappears.
#ifndef HALTWATCH_TRIGGERS_USB_H_
#define HALTWATCH_TRIGGERS_USB_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "triggers/triggers.h"

namespace haltwatch::triggers {

class UsbDisconnect;
// Builds the trigger from one entry: waitTillConnected defaults to true, the
// name is required.
platform::Result<std::unique_ptr<UsbDisconnect>> CreateUsbDisconnect(
    const config::KillSwitchConfig& config);

class UsbDisconnect : public DocumentedTrigger {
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
  std::string DeviceName;

 private:
  friend platform::Result<std::unique_ptr<UsbDisconnect>> CreateUsbDisconnect(
      const config::KillSwitchConfig& config);
  std::unique_ptr<actions::Action> action;
};

// Whether /dev/disk/by-id/NAME exists; only "does not exist" counts as absent.
bool isUsbConnected(const std::string& name);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_USB_H_
