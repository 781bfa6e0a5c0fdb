/*
 * Keeps a process-wide list of pipe read ends and discards what arrives on them. In a round the
 * caller collects entries with AddDrainPolls, polls them, and passes them to ServeDrains, which
 * then either pauses a pipe or closes and forgets it. Paused pipes are left out of the poll, so
 * DrainPauseLeft says when to wake for them. The list has no lock, so calls must not overlap.
 */
#include "platform/drain.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace haltwatch::platform {
namespace {

struct Drained {
  int fd;
  int64_t resume;  // not read again before this (monotonic nanoseconds)
};

// Never freed, so the list stays usable during static destruction at exit.
std::vector<Drained>& Pipes() {
  static std::vector<Drained>* pipes = new std::vector<Drained>;
  return *pipes;
}

uint64_t closed_count = 0;

// /dev/null, for splicing into: the bytes never reach our memory.
int NullFd() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// True at end of file or on an error that ends the pipe.
bool Drain(int fd) {
  const int null_fd = NullFd();
  if (null_fd >= 0) {
    const ssize_t n = ::splice(fd, nullptr, null_fd, nullptr, kDrainChunk, SPLICE_F_NONBLOCK);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EAGAIN || errno == EINTR) return false;
    // These two mean splice cannot be used here, so the read loop below takes over; other errors
    // end the pipe.
    if (errno != EINVAL && errno != ENOSYS) return true;
  }
  static char sink[65536];
  for (size_t total = 0; total < kDrainChunk;) {
    const ssize_t n = ::read(fd, sink, sizeof sink);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return true;
    return errno != EAGAIN && errno != EINTR;
  }
  return false;
}

}  // namespace

void KeepDraining(int fd) noexcept {
  try {
    Pipes().push_back(Drained{fd, 0});
  } catch (...) {
    ::close(fd);  // no memory even for its number
    ++closed_count;
  }
}

bool Draining() noexcept { return !Pipes().empty(); }

uint64_t DrainsClosed() noexcept { return closed_count; }

size_t AddDrainPolls(std::vector<pollfd>* fds, int64_t now) {
  if (Pipes().empty()) return 0;
  size_t added = 0;
  for (const Drained& d : Pipes()) {
    if (d.resume > now) continue;
    fds->push_back(pollfd{d.fd, POLLIN, 0});
    ++added;
  }
  return added;
}

int64_t DrainPauseLeft(int64_t now) noexcept {
  if (Pipes().empty()) return -1;
  int64_t first = -1;
  for (const Drained& d : Pipes()) {
    if (d.resume <= now) continue;
    if (first < 0 || d.resume - now < first) first = d.resume - now;
  }
  return first;
}

void ServeDrains(const pollfd* fds, size_t count, int64_t now) noexcept {
  std::vector<Drained>& pipes = Pipes();
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // Looked up by descriptor because positions differ: paused pipes have no poll entry, and an
    // erase shifts the later ones.
    auto at = std::find_if(pipes.begin(), pipes.end(),
                           [&](const Drained& d) { return d.fd == fds[i].fd; });
    if (at == pipes.end()) continue;
    if (Drain(fds[i].fd)) {
      ::close(fds[i].fd);
      pipes.erase(at);
      ++closed_count;
      continue;
    }
    at->resume = now + kDrainPauseNanos;
  }
}

}  // namespace haltwatch::platform
