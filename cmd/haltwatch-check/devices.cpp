#include "cmd/haltwatch-check/devices.h"

#include <limits.h>
#include <net/if.h>

#include <algorithm>

#include "cmd/haltwatch-check/keys.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/quote.h"
#include "triggers/ethernet.h"
#include "triggers/timeout.h"
#include "triggers/usb.h"

namespace haltwatch::check {
namespace {

constexpr char kFiresAtOnce[] = " and waitTillConnected is false: arming fires at once";

// The disk names our own examples and documents show: copied unchanged,
// they wait for a disk nobody has.
constexpr std::string_view kPlaceholders[] = {
    "usb-SanDisk_Cruzer_4C53000123-0:0",
    "usb-SanDisk_Cruzer_4C530001230101117410-0:0",
    "usb-SanDisk_Cruzer_Blade_4C5300-0:0",
    "usb-SanDisk_Cruzer_Blade_4C530001230906117095-0:0",
    "usb-X",
};

// The last part of a path that is not empty, or "".
std::string LastPart(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - slash);
}

Findings CheckDisk(const triggers::UsbDisconnect& usb) {
  const std::string& name = usb.DeviceName;
  const std::string shown = "device " + platform::QuoteText(name);
  // No directory entry can be longer than NAME_MAX or hold a NUL byte.
  if (name.size() > NAME_MAX || name.find('\0') != std::string::npos) {
    return {
        Problem(shown + " can never be an entry of /dev/disk/by-id/: " +
                (name.size() > NAME_MAX ? "it is longer than " + std::to_string(NAME_MAX) + " bytes"
                                        : std::string("it holds a NUL byte")))};
  }
  if (name.find('/') != std::string::npos) {
    const std::string last = LastPart(name);
    std::string line = "deviceName " + platform::QuoteText(name) +
                       ": it can only be an entry's name under /dev/disk/by-id, never a path";
    if (!last.empty()) line += " (write " + platform::QuoteText(last) + ")";
    return {Problem(line)};
  }
  Findings found;
  if (std::find(std::begin(kPlaceholders), std::end(kPlaceholders), name) !=
      std::end(kPlaceholders)) {
    found.push_back(Note("deviceName " + platform::QuoteText(name) +
                         " is the placeholder of our examples: put your disk's name from "
                         "ls -l /dev/disk/by-id/ there"));
  }
  if (triggers::isUsbConnected(name)) return found;
  if (!usb.WaitTillConnected) {
    found.push_back(Problem(shown + " is absent from /dev/disk/by-id/ now" + kFiresAtOnce));
  } else {
    found.push_back(Note(shown + " is absent now: the trigger waits until it is attached"));
  }
  return found;
}

// The number in /sys/class/net/NAME/FILE, or -1.
long InterfaceNumber(const std::string& name, const char* file) {
  auto text = platform::ReadWholeFile("/sys/class/net/" + name + "/" + file);
  if (!text.ok()) return -1;
  try {
    return std::stol(text.value());
  } catch (...) {
    return -1;
  }
}

// The interface of this namespace below `name` (a VLAN's, a macvlan's, a
// veth's peer), or "" when it has none here.
std::string LowerInterface(const std::string& name) {
  const long index = InterfaceNumber(name, "ifindex");
  const long link = InterfaceNumber(name, "iflink");
  if (index < 0 || link < 0 || index == link) return "";
  auto names = platform::ListFolder("/sys/class/net");
  if (!names.ok()) return "";
  for (const std::string& other : names.value()) {
    if (other != name && InterfaceNumber(other, "ifindex") == link) return other;
  }
  return "";
}

Findings CheckInterface(const triggers::EthernetDisconnect& ethernet) {
  const std::string& name = ethernet.InterfaceName;
  const std::string key = "interfaceName " + platform::QuoteText(name);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return {Problem(key + ": an interface name holds no \"/\" and no NUL byte: write the name "
                          "that ip link shows")};
  }
  if (name.size() >= IFNAMSIZ) {
    return {Problem(key + ": it is longer than " + std::to_string(IFNAMSIZ - 1) +
                    " bytes, which no interface name can be: write the name that ip link shows")};
  }
  const std::string shown = "interface " + platform::QuoteText(name);
  Findings found;
  bool up = false;
  platform::Error err = triggers::LinkState(name, &up);
  if (!err) {
    const std::string lower = LowerInterface(name);
    if (!lower.empty()) {
      found.push_back(Note(shown + " lies on " + platform::QuoteText(lower) +
                           ": a pulled cable below shows as lowerlayerdown, which does not "
                           "fire; watch " +
                           lower + " instead"));
    }
  }
  if (!err && up) return found;
  const std::string state = err ? "is missing now (" + err.message() + ")" : "is down now";
  if (!ethernet.WaitTillConnected) {
    found.push_back(Problem(shown + " " + state + kFiresAtOnce));
    return found;
  }
  std::string note = shown + " " + state + ": the trigger waits until its link is up";
  if (err) note += ", and prints an error every second until the interface appears";
  found.push_back(Note(note));
  return found;
}

// The action types that change something; the rest only print and wait.
bool RunsSomething(const config::KillSwitchConfig& entry) {
  for (const config::ActionConfig& a : entry.Actions) {
    if (a.Type != "Print" && a.Type != "Timeout") return true;
  }
  return false;
}

Findings CheckTimer(const triggers::TimeOut& timer, const config::KillSwitchConfig& entry) {
  if (timer.Duration > 0) return {};
  std::string value = "duration " + std::to_string(timer.Duration);
  if (timer.Duration == 0) {
    triggers::TimeOut fields_of;
    if (BoundValue(entry.Options, fields_of.OptionFields(), "duration").empty()) {
      value += " (the default)";
    }
  }
  const std::string fires = value + ": fires the moment it is armed";
  constexpr char kFix[] = " (give the seconds to wait, such as 3600 for an hour)";
  if (timer.Duration < 0) return {Problem(fires + kFix)};
  if (RunsSomething(entry)) {
    return {Problem(fires + " and runs a program, a script or a shutdown" + kFix)};
  }
  return {Note(fires + " (a drill: its actions only print and wait)")};
}

}  // namespace

Findings CheckTrigger(triggers::Trigger& trigger, const config::KillSwitchConfig& entry) {
  if (auto* usb = dynamic_cast<triggers::UsbDisconnect*>(&trigger)) return CheckDisk(*usb);
  if (auto* ethernet = dynamic_cast<triggers::EthernetDisconnect*>(&trigger)) {
    return CheckInterface(*ethernet);
  }
  if (auto* timer = dynamic_cast<triggers::TimeOut*>(&trigger)) return CheckTimer(*timer, entry);
  return {};
}

}  // namespace haltwatch::check
