#include "triggers/usb.h"

#include <errno.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::triggers {
namespace {

std::string UsbPath(const std::string& name) { return "/dev/disk/by-id/" + name; }

// "Does not exist" means the disk is gone, and so do a name longer than an
// entry can be and one holding a NUL byte: neither can ever be a disk. Any
// other failure (no permission, no media) still proves the entry is there.
// The descriptor is closed at once: no handle may pin the disk between tests.
bool EntryPresent(const std::string& path) {
  int fd = platform::OpenReadOnly(path);
  if (fd < 0) return fd != -ENOENT && fd != -ENAMETOOLONG && fd != -EINVAL;
  platform::CloseFile(fd);
  return true;
}

}  // namespace

bool isUsbConnected(const std::string& name) { return EntryPresent(UsbPath(name)); }

platform::Result<std::unique_ptr<UsbDisconnect>> CreateUsbDisconnect(
    const config::KillSwitchConfig& config) {
  auto t = std::make_unique<UsbDisconnect>();
  // Set before decoding so that only a present key changes it.
  t->WaitTillConnected = true;
  if (platform::Error err = platform::DecodeObject(config.Options, t->OptionFields())) {
    return err;
  }
  if (t->DeviceName.empty()) return platform::Error(config::OptionMissingError{"deviceName"});
  auto staged = actions::NewAction(config.Actions);
  if (!staged.ok()) return staged.error();
  t->action = std::move(staged).value();
  return t;
}

platform::Result<std::unique_ptr<Trigger>> UsbDisconnect::Create(
    const config::KillSwitchConfig& config) const {
  auto t = CreateUsbDisconnect(config);
  if (!t.ok()) return t.error();
  return std::unique_ptr<Trigger>(std::move(t).value());
}

void UsbDisconnect::Listen() {
  // Built once: the poll loop below runs for days and must not allocate.
  const std::string path = UsbPath(DeviceName);
  if (WaitTillConnected) {
    while (!EntryPresent(path)) platform::SleepNanos(platform::kNanosPerSecond);
    platform::Print("Device " + DeviceName + " detected.\n");
    platform::PrintLine("UsbDisconnect Trigger is Armed");
  }
  while (EntryPresent(path)) platform::SleepNanos(platform::kNanosPerSecond);
  actions::Fire(*action);
}

std::string UsbDisconnect::GetDescription() const {
  return "Triggers when given usb drive is disconnected";
}

std::string UsbDisconnect::GetExample() const {
  return R"({"type": "UsbDisconnect", "options": {"deviceName": "usb-SanDisk_Cruzer_Blade_4C5300-0:0", "waitTillConnected": true}, "actions": []})";
}

std::vector<platform::Field> UsbDisconnect::OptionFields() {
  return {platform::BoolField("waitTillConnected", &WaitTillConnected),
          platform::StringField("deviceName", &DeviceName)};
}

std::string UsbDisconnect::GetName() const { return "UsbDisconnect"; }

std::vector<config::ConfigOption> UsbDisconnect::GetOptions() const {
  return {
      {"waitTillConnected", "bool", "Only trigger when device was connected before", "true"},
      {"deviceName", "string", "Name of device under /dev/disk/by-id/", "\"\""},
  };
}

}  // namespace haltwatch::triggers
