// Durations, sleeping, and the clock the stage loop waits with.
#ifndef HALTWATCH_PLATFORM_CLOCK_H_
#define HALTWATCH_PLATFORM_CLOCK_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "platform/timing.h"

namespace haltwatch::platform {

// A deadline that never comes.
inline constexpr int64_t kNever = INT64_MAX;

// Whole seconds to nanoseconds, saturating at the 64-bit limits so that a
// huge wait lasts (practically) forever instead of wrapping around.
constexpr int64_t SecondsToNanos(int64_t seconds) {
  constexpr int64_t kMax = INT64_MAX / kNanosPerSecond;
  if (seconds > kMax) return INT64_MAX;
  if (seconds < -kMax) return INT64_MIN;
  return seconds * kNanosPerSecond;
}

// `now + nanos`, saturating at kNever.
constexpr int64_t DeadlineAfter(int64_t now, int64_t nanos) {
  if (nanos <= 0) return now;
  return now > kNever - nanos ? kNever : now + nanos;
}

// The monotonic clock's reading in nanoseconds: only for waits on the world
// outside the stage loop's seam (the flush at exit).
int64_t MonotonicNanos();

// What the stage loop reads the time from and waits with, so that tests can
// move time themselves.
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds on a monotonic scale.
  virtual int64_t Now() = 0;
  // Waits until one of `fds` is ready, a child of ours ends, or `deadline`
  // (kNever: no deadline) has come; returns poll's count, 0 or -1 (EINTR
  // included). Spurious returns are allowed.
  virtual int Poll(pollfd* fds, size_t count, int64_t deadline) = 0;
  // Waits `nanos` with nothing to watch, resuming after signals until the
  // full time has passed (an armed trigger's pause: one system call). Zero
  // or less returns at once.
  virtual void Sleep(int64_t nanos) = 0;
};

// The monotonic clock and ppoll. A child's end wakes Poll also when it has
// no descriptor to watch (see SystemSpawner).
Clock& SystemClock();

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_CLOCK_H_
