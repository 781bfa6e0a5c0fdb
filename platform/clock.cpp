#include "platform/clock.h"

#include <errno.h>
#include <time.h>

namespace haltwatch::platform {

void SleepNanos(int64_t nanos) {
  if (nanos <= 0) return;
  timespec left{static_cast<time_t>(nanos / kNanosPerSecond),
                static_cast<long>(nanos % kNanosPerSecond)};
  // clock_nanosleep returns the error number; on EINTR `left` holds the rest.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace haltwatch::platform
