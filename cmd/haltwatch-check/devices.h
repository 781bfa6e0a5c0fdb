// What a trigger would do if it were armed now: fire at once (a timer of
// no time, a device or interface that is absent and not waited for), wait
// for a name that can never exist or that lies in another folder, or miss
// what it is meant to catch (a link state that is never "down", an
// interface on top of another).
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_

#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "cmd/haltwatch-check/finding.h"
#include "internal/config.h"
#include "triggers/ethernet.h"
#include "triggers/timeout.h"
#include "triggers/usb.h"

namespace haltwatch::check {

// The disk or interface a device trigger watches.
struct Watched {
  std::string what;  // "disk "usb-X"", "interface "eth0""
  std::string key;   // the same for the same device
};

// The findings for each type of trigger; a timer's need its entry and the
// actions of it that build.
Findings CheckDisk(const triggers::UsbDisconnect& usb);
Findings CheckInterface(const triggers::EthernetDisconnect& ethernet);
Findings CheckTimer(const triggers::TimeOut& timer, const config::KillSwitchConfig& entry,
                    const std::vector<const actions::Action*>& actions);

Watched WatchedDisk(const triggers::UsbDisconnect& usb);
Watched WatchedInterface(const triggers::EthernetDisconnect& ethernet);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
