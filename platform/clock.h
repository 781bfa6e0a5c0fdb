// Durations and sleeping on the monotonic clock.
#ifndef HALTWATCH_PLATFORM_CLOCK_H_
#define HALTWATCH_PLATFORM_CLOCK_H_

#include <cstdint>

namespace haltwatch::platform {

inline constexpr int64_t kNanosPerSecond = 1000000000;

// Whole seconds to nanoseconds, saturating at the 64-bit limits so that a
// huge wait lasts (practically) forever instead of wrapping around.
constexpr int64_t SecondsToNanos(int64_t seconds) {
  constexpr int64_t kMax = INT64_MAX / kNanosPerSecond;
  if (seconds > kMax) return INT64_MAX;
  if (seconds < -kMax) return INT64_MIN;
  return seconds * kNanosPerSecond;
}

// Sleeps for `nanos` on the monotonic clock, resuming after signals until the
// full time has passed. Zero or less returns at once.
void SleepNanos(int64_t nanos);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_CLOCK_H_
