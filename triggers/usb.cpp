#include "triggers/usb.h"

#include <errno.h>

#include "platform/file.h"
#include "platform/output.h"

namespace haltwatch::triggers {
namespace {

void PrintArmed(const std::string& name) {
  platform::Print("Device " + name + " detected.\n");
  platform::PrintLine("UsbDisconnect Trigger is Armed");
}

}  // namespace

const config::Description<UsbDisconnect> UsbDisconnect::kDescription{
    "UsbDisconnect",
    "Triggers when given usb drive is disconnected",
    R"({"type": "UsbDisconnect", "options": {"deviceName": "usb-SanDisk_Cruzer_Blade_4C5300-0:0", "waitTillConnected": true}, "actions": []})",
    {
        kWaitTillConnected<UsbDisconnect>,
        {"deviceName", &UsbDisconnect::DeviceName, "", "Name of device under /dev/disk/by-id/",
         "\"\"", config::kRequired},
    },
    // Building's last step.
    [](UsbDisconnect&, platform::Error decoded) -> platform::Error { return decoded; },
};

// "Does not exist" means the disk is gone, and so do a name longer than an
// entry can be and one holding a NUL byte: neither can ever be a disk. Any
// other failure (no permission, no media) still proves the entry is there.
// The descriptor is closed at once: no handle may pin the disk between tests.
bool isUsbConnected(const std::string& root, const std::string& name) {
  int fd = platform::OpenReadOnly(DevicePath(root, "/dev/disk/by-id/", name));
  if (fd < 0) return fd != -ENOENT && fd != -ENAMETOOLONG && fd != -EINVAL;
  platform::CloseFile(fd);
  return true;
}

PresenceTest UsbDisconnect::presence() const { return isUsbConnected; }

ArmedLines UsbDisconnect::armed() const { return PrintArmed; }

}  // namespace haltwatch::triggers
