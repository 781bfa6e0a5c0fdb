// Every fixed time the program waits or retries by, in one place.
#ifndef HALTWATCH_PLATFORM_TIMING_H_
#define HALTWATCH_PLATFORM_TIMING_H_

#include <cstdint>

namespace haltwatch::platform {

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerMilli = 1000000;

// A device trigger looks at its device once per pause.
inline constexpr int64_t kPollPauseNanos = kNanosPerSecond;

// Refused starts (actions/start_queue.h): the first retry after this, each
// next one after twice as long, at most kMaxBackoffNanos.
inline constexpr int64_t kFirstBackoffNanos = 10 * kNanosPerMilli;
inline constexpr int64_t kMaxBackoffNanos = kNanosPerSecond;
// "Still waiting to start ..." after this long, and for a start that keeps
// trying again every kRetellWaitingNanos.
inline constexpr int64_t kTellWaitingNanos = 10 * kNanosPerSecond;
inline constexpr int64_t kRetellWaitingNanos = 60 * kNanosPerSecond;
// A refused start is given up once the stage has started nothing for this long.
inline constexpr int64_t kGiveUpNanos = 60 * kNanosPerSecond;

// How long a program's output may still come once it has ended.
inline constexpr int64_t kOutputGraceNanos = kNanosPerSecond;
// A drained pipe is left alone this long after each read.
inline constexpr int64_t kDrainPauseNanos = 50 * kNanosPerMilli;
// At exit, queued output is dropped once nothing went out for this long.
inline constexpr int64_t kExitFlushIdleNanos = 2 * kNanosPerSecond;

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_TIMING_H_
