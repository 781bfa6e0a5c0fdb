#include "platform/drain.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace haltwatch::platform {
namespace {

// At most this much per pipe and wake, so that a writer that never stops
// cannot keep the loop from everything else.
constexpr size_t kChunk = 1 << 20;

std::vector<int>& Pipes() {
  static std::vector<int>* pipes = new std::vector<int>;
  return *pipes;
}

// /dev/null, for splicing into: the bytes never reach our memory.
int NullFd() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// True at end of file or on an error that ends the pipe.
bool Drain(int fd) {
  const int null_fd = NullFd();
  if (null_fd >= 0) {
    const ssize_t n = ::splice(fd, nullptr, null_fd, nullptr, kChunk, SPLICE_F_NONBLOCK);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EAGAIN || errno == EINTR) return false;
    if (errno != EINVAL && errno != ENOSYS) return true;
  }
  static char sink[65536];
  for (size_t total = 0; total < kChunk;) {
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
    Pipes().push_back(fd);
  } catch (...) {
    ::close(fd);  // no memory even for its number
  }
}

bool Draining() noexcept { return !Pipes().empty(); }

size_t AddDrainPolls(std::vector<pollfd>* fds) {
  for (int fd : Pipes()) fds->push_back(pollfd{fd, POLLIN, 0});
  return Pipes().size();
}

void ServeDrains(const pollfd* fds, size_t count) noexcept {
  std::vector<int>& pipes = Pipes();
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (Drain(fds[i].fd)) {
      ::close(fds[i].fd);
      auto at = std::find(pipes.begin(), pipes.end(), fds[i].fd);
      if (at != pipes.end()) pipes.erase(at);
    }
  }
}

}  // namespace haltwatch::platform
