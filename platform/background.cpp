#include "platform/background.h"

#include "platform/clock.h"
#include "platform/drain.h"
#include "platform/output.h"

namespace haltwatch::platform {

size_t AddBackgroundPolls(std::vector<pollfd>* fds) noexcept {
  const size_t before = fds->size();
  try {
    if (OutputQueued()) fds->push_back(pollfd{OutputFd(), POLLOUT, 0});
    AddDrainPolls(fds);
  } catch (...) {
    // No memory for more entries: the rest waits for the next round.
  }
  return fds->size() - before;
}

void ServeBackground(const pollfd* fds, size_t count) noexcept {
  size_t first_drain = 0;
  // Output is the one entry that waits for POLLOUT; it comes first.
  if (count > 0 && fds[0].events == POLLOUT) {
    if (fds[0].revents != 0) WriteQueuedOutput();
    first_drain = 1;
  }
  ServeDrains(fds + first_drain, count - first_drain);
}

void Idle(int64_t nanos) {
  if (!OutputQueued() && !Draining()) {
    SleepNanos(nanos);
    return;
  }
  Clock& clock = SystemClock();
  const int64_t deadline = DeadlineAfter(clock.Now(), nanos);
  std::vector<pollfd> fds;
  for (int64_t now = clock.Now(); now < deadline; now = clock.Now()) {
    fds.clear();
    if (AddBackgroundPolls(&fds) == 0) {
      SleepNanos(deadline - now);
      return;
    }
    if (clock.Poll(fds.data(), fds.size(), deadline) > 0) ServeBackground(fds.data(), fds.size());
  }
}

}  // namespace haltwatch::platform
