#include "platform/clock.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include "platform/process.h"

namespace haltwatch::platform {
namespace {

class Monotonic : public Clock {
 public:
  int64_t Now() override { return MonotonicNanos(); }

  int Poll(pollfd* fds, size_t count, int64_t deadline) override {
    timespec wait{};
    timespec* timeout = nullptr;
    if (deadline != kNever) {
      const int64_t left = deadline - Now();
      if (left > 0) {
        wait.tv_sec = static_cast<time_t>(left / kNanosPerSecond);
        wait.tv_nsec = static_cast<long>(left % kNanosPerSecond);
      }
      timeout = &wait;
    }
    // With SIGCHLD unblocked only while waiting, a child that ends between
    // two waits still cuts the next one short.
    return ::ppoll(fds, count, timeout, ChildEndWakeMask());
  }

  void Sleep(int64_t nanos) override {
    if (nanos <= 0) return;
    timespec left{static_cast<time_t>(nanos / kNanosPerSecond),
                  static_cast<long>(nanos % kNanosPerSecond)};
    // clock_nanosleep returns the error number; on EINTR `left` holds the rest.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
  }
};

}  // namespace

int64_t MonotonicNanos() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Clock& SystemClock() {
  static Monotonic clock;
  return clock;
}

}  // namespace haltwatch::platform
