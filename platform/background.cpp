#include "platform/background.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/drain.h"
#include "platform/output.h"
#include "platform/process.h"

namespace haltwatch::platform {

size_t AddBackgroundPolls(std::vector<pollfd>* fds, int64_t now) noexcept {
  const size_t before = fds->size();
  try {
    if (OutputQueued()) fds->push_back(pollfd{OutputFd(), POLLOUT, 0});
    AddDrainPolls(fds, now);
  } catch (...) {
    // No memory for more entries: the rest waits for the next round.
  }
  return fds->size() - before;
}

int64_t BackgroundWakeIn(int64_t now) noexcept { return DrainPauseLeft(now); }

void ServeBackground(const pollfd* fds, size_t count, int64_t now) noexcept {
  size_t first_drain = 0;
  // Output is the one entry that waits for POLLOUT; it comes first.
  if (count > 0 && fds[0].events == POLLOUT) {
    if (fds[0].revents != 0) WriteQueuedOutput();
    first_drain = 1;
  }
  ServeDrains(fds + first_drain, count - first_drain, now);
  ReapOthers();
}

void Idle(Clock& clock, int64_t nanos) {
  ReapOthers();
  if (!OutputQueued() && !Draining()) {
    clock.Sleep(nanos);
    return;
  }
  const int64_t deadline = DeadlineAfter(clock.Now(), nanos);
  std::vector<pollfd> fds;
  for (int64_t now = clock.Now(); now < deadline; now = clock.Now()) {
    fds.clear();
    const size_t count = AddBackgroundPolls(&fds, now);
    const int64_t wake = BackgroundWakeIn(now);
    if (count == 0 && wake < 0) {
      clock.Sleep(deadline - now);
      return;
    }
    const int64_t until = wake < 0 ? deadline : std::min(deadline, DeadlineAfter(now, wake));
    // Also after a signal: an orphan's end is one.
    clock.Poll(fds.data(), fds.size(), until);
    ServeBackground(fds.data(), fds.size(), clock.Now());
  }
}

}  // namespace haltwatch::platform
