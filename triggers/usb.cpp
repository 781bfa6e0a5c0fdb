#include "triggers/usb.h"

namespace haltwatch::triggers {

platform::Result<std::unique_ptr<UsbDisconnect>> CreateUsbDisconnect(const config::KillSwitchConfig&) {
  return platform::Error("not implemented");
}
platform::Result<std::unique_ptr<Trigger>> UsbDisconnect::Create(const config::KillSwitchConfig&) const {
  return platform::Error("not implemented");
}
std::string UsbDisconnect::GetDescription() const { return ""; }
std::string UsbDisconnect::GetExample() const { return ""; }
std::string UsbDisconnect::GetName() const { return "UsbDisconnect"; }
std::vector<config::ConfigOption> UsbDisconnect::GetOptions() const { return {}; }
void UsbDisconnect::Listen() {}

}  // namespace haltwatch::triggers
