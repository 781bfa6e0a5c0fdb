#include "cmd/haltwatch-check/devices.h"

#include <limits.h>

#include "platform/quote.h"
#include "triggers/ethernet.h"
#include "triggers/usb.h"

namespace haltwatch::check {
namespace {

constexpr char kFiresAtOnce[] = " and waitTillConnected is false: arming fires at once";

std::vector<DeviceFinding> CheckDisk(const triggers::UsbDisconnect& usb) {
  const std::string name = "device " + platform::QuoteText(usb.DeviceName);
  // No directory entry can be longer than NAME_MAX or hold a NUL byte.
  if (usb.DeviceName.size() > NAME_MAX || usb.DeviceName.find('\0') != std::string::npos) {
    return {{name + " can never be an entry of /dev/disk/by-id/: " +
                 (usb.DeviceName.size() > NAME_MAX
                      ? "it is longer than " + std::to_string(NAME_MAX) + " bytes"
                      : std::string("it holds a NUL byte")),
             true}};
  }
  if (triggers::isUsbConnected(usb.DeviceName)) return {};
  if (!usb.WaitTillConnected) {
    return {{name + " is absent from /dev/disk/by-id/ now" + kFiresAtOnce, true}};
  }
  return {{"note: " + name + " is absent now: the trigger waits until it is attached", false}};
}

std::vector<DeviceFinding> CheckInterface(const triggers::EthernetDisconnect& ethernet) {
  const std::string name = "interface " + platform::QuoteText(ethernet.InterfaceName);
  bool up = false;
  platform::Error err = triggers::LinkState(ethernet.InterfaceName, &up);
  if (!err && up) return {};
  const std::string state = err ? "is missing now (" + err.message() + ")" : "is down now";
  if (!ethernet.WaitTillConnected) return {{name + " " + state + kFiresAtOnce, true}};
  return {{"note: " + name + " " + state + ": the trigger waits until its link is up", false}};
}

}  // namespace

std::vector<DeviceFinding> CheckDevice(triggers::Trigger& trigger) {
  if (auto* usb = dynamic_cast<triggers::UsbDisconnect*>(&trigger)) return CheckDisk(*usb);
  if (auto* ethernet = dynamic_cast<triggers::EthernetDisconnect*>(&trigger)) {
    return CheckInterface(*ethernet);
  }
  return {};
}

}  // namespace haltwatch::check
