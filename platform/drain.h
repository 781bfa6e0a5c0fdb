// Pipes that a descendant still holds after the program we started has ended.
// They stay open and are read to end of file and thrown away for as long as
// we run, so that the descendant is neither blocked by a full pipe nor killed
// by a closed one, and what it writes is never held in memory.
//
// Served by whoever waits on the main thread (platform/background.h).
#ifndef HALTWATCH_PLATFORM_DRAIN_H_
#define HALTWATCH_PLATFORM_DRAIN_H_

#include <poll.h>

#include <cstddef>
#include <vector>

namespace haltwatch::platform {

// Takes `fd` (a non-blocking read end) over.
void KeepDraining(int fd) noexcept;

// Whether any pipe is being drained.
bool Draining() noexcept;

// Appends a POLLIN entry for each pipe; returns how many.
size_t AddDrainPolls(std::vector<pollfd>* fds);

// Reads what the entries added by AddDrainPolls say is there, and closes the
// pipes at end of file.
void ServeDrains(const pollfd* fds, size_t count) noexcept;

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_DRAIN_H_
