#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

namespace haltwatch::platform {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

// Returns false when the descriptor cannot take more (any error but EINTR
// and EAGAIN); the rest of the message is then dropped.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void WriteLocked(int fd, iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && WaitWritable(fd)) continue;
      return;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

void WriteWhole(int fd, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  std::lock_guard<std::mutex> lock(OutputMutex());
  WriteLocked(fd, iov, 2);
}

void Print(std::string_view text) { WriteWhole(STDOUT_FILENO, text); }

void PrintLine(std::string_view text) { WriteWhole(STDOUT_FILENO, text, "\n"); }

void PrintError(std::string_view text) { WriteWhole(STDERR_FILENO, text); }

void PrepareStandardStreams() {
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD inherited from our parent would have the kernel reap
  // every child at once, and waiting for a command would then fail.
  ::signal(SIGCHLD, SIG_DFL);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace haltwatch::platform
