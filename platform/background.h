// What goes on whenever the main thread waits: queued output goes out as the
// reader takes it, the pipes that descendants hold are drained, and where we
// are a reaper (PID 1 of a namespace, or a child subreaper) orphans that
// ended are reaped. The stage loop waits on these beside its own descriptors;
// a trigger pauses with Idle.
//
// Times are `now` on the clock the caller waits with, the same one each time.
#ifndef HALTWATCH_PLATFORM_BACKGROUND_H_
#define HALTWATCH_PLATFORM_BACKGROUND_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace haltwatch::platform {

// Appends the descriptors to wait on; returns how many.
size_t AddBackgroundPolls(std::vector<pollfd>* fds, int64_t now) noexcept;

// Nanoseconds until the background needs a look although none of its
// descriptors said so (a paused drain); -1 for never.
int64_t BackgroundWakeIn(int64_t now) noexcept;

// Serves what the wait said about the `count` entries AddBackgroundPolls
// added at `fds`.
void ServeBackground(const pollfd* fds, size_t count, int64_t now) noexcept;

// Waits `nanos` on `clock` while serving them. With nothing to serve it is
// one plain sleep, so that an armed trigger's pause costs one system call.
void Idle(Clock& clock, int64_t nanos);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_BACKGROUND_H_
