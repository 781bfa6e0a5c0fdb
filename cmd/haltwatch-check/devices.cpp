/*
 * Judges a disk, interface or timer trigger against the state of this machine at the moment of the
 * call; an empty result means there is nothing to say. CheckDisk and CheckInterface first turn
 * down names that could never match, then look the name up under /dev/disk or /sys/class/net.
 * Links under /dev/disk are followed to a device path, which is compared back with by-id to
 * suggest a name that works. A device that is merely absent is a Problem when the trigger would
 * fire at once and a Note when it would wait.
 */
#include "cmd/haltwatch-check/devices.h"

#include <limits.h>
#include <net/if.h>

#include <algorithm>

#include "cmd/haltwatch-check/keys.h"
#include "cmd/haltwatch-check/types.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/quote.h"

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
  // Without a slash, rfind gives npos and end - npos wraps to end + 1, the length from the start:
  // "sdb1/" gives "sdb1". For "/dev/sdb1/", end is 8 and slash is 4, so four bytes from 5 are
  // taken.
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - slash);
}

// The check reads this machine's own trees (its texts name them), never
// through a device root.
const std::string kThisMachine;
constexpr char kDisks[] = "/dev/disk";
constexpr char kById[] = "/dev/disk/by-id";

// `path` with "." and ".." taken out, as the kernel reads it.
std::string Lexical(const std::string& path) {
  // Works on the text alone and resolves no links. The result starts with "/" even for a relative
  // path, so CheckDisk also recognises "dev/disk/by-id/usb-X" as a path into by-id.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// What the entry `name` of `folder` stands for: where its link leads (udev
// makes links such as ../../sdb1), or itself.
std::string DiskOf(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  auto target = platform::ReadLink(path);
  if (!target.ok()) return path;
  // In /dev/disk/by-id, the target "../../sdb1" becomes "/dev/disk/by-id/../../sdb1" and then
  // "/dev/sdb1", the form ByIdNamesOf compares. Just one link is read: a target that is itself a
  // link is not followed further.
  return Lexical(target.value()[0] == '/' ? target.value() : folder + "/" + target.value());
}

// The folders beside by-id (by-uuid, by-label, ...) that hold `name`.
std::vector<std::string> OtherFoldersWith(const std::string& name) {
  std::vector<std::string> found;
  auto folders = platform::ListFolder(kDisks);
  if (!folders.ok()) return found;
  std::vector<std::string> names = folders.value();
  std::sort(names.begin(), names.end());
  for (const std::string& f : names) {
    if (f.rfind("by-", 0) != 0 || f == "by-id") continue;
    if (platform::StatPath(std::string(kDisks) + "/" + f + "/" + name).ok()) found.push_back(f);
  }
  return found;
}

// The names of by-id that stand for `disk`.
std::vector<std::string> ByIdNamesOf(const std::string& disk) {
  std::vector<std::string> found;
  auto names = platform::ListFolder(kById);
  if (!names.ok()) return found;
  for (const std::string& n : names.value()) {
    // An exact comparison of text, so `disk` must already be in the form Lexical gives. A
    // partition is not its disk: a name that leads to /dev/sdb1 is no match for /dev/sdb.
    if (DiskOf(kById, n) == disk) found.push_back(n);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// The tests run from names that can never work to a disk that is merely absent. Past the first
// two, `name` holds no slash and no NUL, so it can be joined to a folder as a single entry.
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
    // A path into by-id, or a device that by-id has names for.
    const std::vector<std::string> by_id =
        name[0] == '/' ? ByIdNamesOf(Lexical(name)) : std::vector<std::string>{};
    // A path that already points into by-id needs no lookup: its last part is the answer, even if
    // the disk is not attached now. For "/dev/sdb" a suggestion depends on a by-id link that leads
    // there at this moment.
    if (Lexical(name).rfind(std::string(kById) + "/", 0) == 0 && !last.empty()) {
      line += " (write " + platform::QuoteText(last) + ")";
    } else if (!by_id.empty()) {
      line += " (write " + platform::QuoteText(by_id[0]) + ", its name there)";
    } else {
      line += " (write the name that ls -l /dev/disk/by-id/ shows for the disk)";
    }
    return {Problem(line)};
  }
  Findings found;
  if (std::find(std::begin(kPlaceholders), std::end(kPlaceholders), name) !=
      std::end(kPlaceholders)) {
    found.push_back(Note("deviceName " + platform::QuoteText(name) +
                         " is the placeholder of our examples: put your disk's name from "
                         "ls -l /dev/disk/by-id/ there"));
  }
  if (triggers::isUsbConnected(kThisMachine, name)) return found;
  // A name from another folder of /dev/disk never shows up in by-id.
  const std::vector<std::string> elsewhere = OtherFoldersWith(name);
  if (!elsewhere.empty()) {
    const std::string folder = std::string(kDisks) + "/" + elsewhere[0];
    std::string line = "deviceName " + platform::QuoteText(name) + " is a name in " + folder +
                       ", but the trigger looks for it in /dev/disk/by-id/, where it never is, " +
                       (usb.WaitTillConnected ? "so it waits for ever" : "so arming fires at once");
    // Goes from the other folder's link to the device and back: if by-uuid/1234 leads to
    // ../../sdb1, the by-id names that lead to /dev/sdb1 are the ones to offer.
    const std::vector<std::string> by_id = ByIdNamesOf(DiskOf(folder, name));
    if (by_id.empty()) {
      line +=
          " (that disk has no name in /dev/disk/by-id/: pick one that ls -l /dev/disk/by-id/ "
          "lists)";
    } else {
      line += " (write " + platform::QuoteText(by_id[0]);
      if (by_id.size() > 1) {
        line += ", or another name of the same disk there: " +
                ListNames(std::vector<std::string>(by_id.begin() + 1, by_id.end()));
      } else {
        line += ", the same disk's name there";
      }
      line += ")";
    }
    found.push_back(Problem(line));
    return found;
  }
  if (!usb.WaitTillConnected) {
    found.push_back(Problem(shown + " is absent from /dev/disk/by-id/ now" + kFiresAtOnce));
  } else {
    found.push_back(Note(shown + " is absent now: the trigger waits until it is attached"));
  }
  return found;
}

namespace {

// The number in /sys/class/net/NAME/FILE, or -1.
long InterfaceNumber(const std::string& name, const char* file) {
  auto text = platform::ReadWholeFile("/sys/class/net/" + name + "/" + file);
  if (!text.ok()) return -1;
  // stol stops at the newline that ends the file, so "3\n" gives 3; text with no number, or one
  // too large, throws and ends as -1.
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
  // An interface that stands on its own has an iflink equal to its ifindex. A VLAN with ifindex 7
  // and iflink 2 lies on the interface whose ifindex is 2, which the loop below looks for.
  if (index < 0 || link < 0 || index == link) return "";
  auto names = platform::ListFolder("/sys/class/net");
  if (!names.ok()) return "";
  for (const std::string& other : names.value()) {
    if (other != name && InterfaceNumber(other, "ifindex") == link) return other;
  }
  return "";
}

}  // namespace

Findings CheckInterface(const triggers::EthernetDisconnect& ethernet) {
  const std::string& name = ethernet.InterfaceName;
  const std::string key = "interfaceName " + platform::QuoteText(name);
  // This must come before any lookup: the name is joined into paths under /sys/class/net, where a
  // slash would lead to a different file.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return {Problem(key + ": an interface name holds no \"/\" and no NUL byte: write the name "
                          "that ip link shows")};
  }
  // IFNAMSIZ counts the ending NUL: with its value of 16, a name of 15 bytes is the longest and
  // one of 16 is refused.
  if (name.size() >= IFNAMSIZ) {
    return {Problem(key + ": it is longer than " + std::to_string(IFNAMSIZ - 1) +
                    " bytes, which no interface name can be: write the name that ip link shows")};
  }
  const std::string shown = "interface " + platform::QuoteText(name);
  Findings found;
  bool up = false;
  platform::Error err = triggers::LinkState(kThisMachine, name, &up);
  if (!err) {
    // A driver that tells no carrier leaves the state "unknown"; only an
    // interface taken down reads "down".
    auto state = platform::ReadWholeFile("/sys/class/net/" + name + "/operstate");
    if (state.ok() && state.value() == "unknown\n") {
      found.push_back(Problem(shown + " has the link state \"unknown\", which its driver never " +
                              "turns into \"down\": no pulled cable fires it, only ip link set " +
                              name + " down does (watch the interface your cable is in; ip -br " +
                              "link lists them)"));
    }
    // Looked for whatever the operstate was, so one interface can get both problems, and they are
    // returned even when the link is up.
    const std::string lower = LowerInterface(name);
    if (!lower.empty()) {
      found.push_back(Problem(shown + " lies on " + platform::QuoteText(lower) +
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

// A positive duration has nothing to report. A negative one is a Problem whatever the actions are;
// zero is a Problem if ChangesSomething holds for the actions, and a Note otherwise.
Findings CheckTimer(const triggers::TimeOut& timer, const config::KillSwitchConfig& entry,
                    const std::vector<const actions::Action*>& actions) {
  if (timer.Duration > 0) return {};
  std::string value = "duration " + std::to_string(timer.Duration);
  if (timer.Duration == 0) {
    // A fresh TimeOut serves only to supply the option fields that BoundValue is given. An empty
    // answer is taken to mean that the entry sets no duration, so the 0 is shown as the default.
    triggers::TimeOut fields_of;
    if (BoundValue(entry.Options, fields_of.OptionFields(), "duration").empty()) {
      value += " (the default)";
    }
  }
  const std::string fires = value + ": fires the moment it is armed";
  constexpr char kFix[] = " (give the seconds to wait, such as 3600 for an hour)";
  if (timer.Duration < 0) return {Problem(fires + kFix)};
  if (ChangesSomething(actions)) {
    return {Problem(fires + " and runs a program, a script or a shutdown" + kFix)};
  }
  return {Note(fires + " (a drill: its actions only print and wait)")};
}

// The key of a disk that is present is its device path, so two by-id names that lead to /dev/sdb
// both give "disk /dev/sdb". An absent disk has no link to follow and gets "disk name usb-X"; the
// word "name" keeps it apart from a path.
Watched WatchedDisk(const triggers::UsbDisconnect& usb) {
  const std::string& name = usb.DeviceName;
  // Two names of one disk are the same disk.
  const std::string key =
      triggers::isUsbConnected(kThisMachine, name) ? DiskOf(kById, name) : "name " + name;
  return Watched{"disk " + platform::QuoteText(name), "disk " + key};
}

Watched WatchedInterface(const triggers::EthernetDisconnect& ethernet) {
  const std::string& name = ethernet.InterfaceName;
  return Watched{"interface " + platform::QuoteText(name), "interface " + name};
}

}  // namespace haltwatch::check
