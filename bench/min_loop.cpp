// The least work an armed poll loop can do, as the reference for haltwatch's
// resident memory while it waits. "open PATH" opens and closes PATH once a
// second until it no longer exists; "read PATH" reads PATH whole once a second
// until it cannot be read or begins with "down".
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// True while the loop should go on.
bool Test(const std::string& path, bool readState) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return !readState && errno != ENOENT;
  bool goOn = true;
  if (readState) {
    char buf[256];
    char head[4];
    size_t headLength = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n && headLength < sizeof head; ++i) head[headLength++] = buf[i];
    }
    goOn = n == 0 && !(headLength == sizeof head && std::memcmp(head, "down", 4) == 0);
  }
  ::close(fd);
  return goOn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "read") != 0)) {
    static const char kUsage[] = "usage: bench_min_loop open|read PATH\n";
    (void)!::write(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  const bool readState = std::strcmp(argv[1], "read") == 0;
  const std::string path = argv[2];
  while (Test(path, readState)) {
    timespec pause{1, 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
  }
  return 0;
}
