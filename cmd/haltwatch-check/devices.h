// What a device trigger would do if it were armed now: fire at once (its
// device or interface is absent and it does not wait for it), or wait for
// a disk name that can never exist.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_

#include <string>
#include <vector>

#include "triggers/triggers.h"

namespace haltwatch::check {

struct DeviceFinding {
  std::string text;
  bool problem;  // false: a note that does not fail the check
};

// The findings for a built trigger; none for a trigger that watches no device.
std::vector<DeviceFinding> CheckDevice(triggers::Trigger& trigger);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_DEVICES_H_
