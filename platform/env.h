// The seams through which everything below a main reaches the system: who
// starts children, the clock every wait is measured and made with, where the
// device trees are, and who tells the service manager. Each main builds the
// real one and passes it down; nothing below picks a system default, so that
// tests can give any part a fake of their own.
#ifndef HALTWATCH_PLATFORM_ENV_H_
#define HALTWATCH_PLATFORM_ENV_H_

#include <string>

#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace haltwatch::platform {

struct Env {
  Spawner& spawner;
  Clock& clock;
  Notifier& notifier;
  // Put before /dev and /sys (no slash at its end); empty is the real system.
  std::string device_root;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_ENV_H_
