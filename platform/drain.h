// Pipes that a descendant still holds after the program we started has ended.
// They stay open and are read to end of file and thrown away for as long as
// we run, so that the descendant is neither killed by a closed pipe nor ever
// held in memory.
//
// Draining is paced: each pipe is read at most kDrainChunk bytes at a time and
// then left alone for kDrainPauseNanos, so that a descendant that never stops
// writing costs us a sliver of a CPU; it waits on its full pipe meanwhile.
//
// Served by whoever waits on the main thread (platform/background.h).
#ifndef HALTWATCH_PLATFORM_DRAIN_H_
#define HALTWATCH_PLATFORM_DRAIN_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/timing.h"

namespace haltwatch::platform {

inline constexpr size_t kDrainChunk = size_t{1} << 20;

// Takes `fd` (a non-blocking read end) over.
void KeepDraining(int fd) noexcept;

// Whether any pipe is being drained.
bool Draining() noexcept;

// How many drained pipes have been closed so far (their descendants ended):
// each freed a descriptor.
uint64_t DrainsClosed() noexcept;

// Times are `now` on the clock of whoever serves us, the same one each time.

// Appends a POLLIN entry for each pipe whose pause is over; returns how many.
size_t AddDrainPolls(std::vector<pollfd>* fds, int64_t now);

// Nanoseconds until the first paused pipe may be read again; -1 when none is
// paused.
int64_t DrainPauseLeft(int64_t now) noexcept;

// Reads what the entries added by AddDrainPolls say is there, and closes the
// pipes at end of file.
void ServeDrains(const pollfd* fds, size_t count, int64_t now) noexcept;

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_DRAIN_H_
