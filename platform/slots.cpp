#include "platform/slots.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace haltwatch::platform {
namespace {

std::atomic<int64_t> running{0};  // action threads started and not done
std::atomic<int64_t> waiting{0};  // callers between a refusal and their end
std::atomic<uint64_t> events{0};
std::atomic<uint64_t> waits{0};  // callers that have had to wait, ever
// When a thread last ended or a child last started (monotonic nanoseconds).
std::atomic<int64_t> last_change{0};

constexpr size_t kHeadroom = size_t{16} << 20;

constexpr int64_t kLongestPause = 50000000;
// When every running thread waits and no reserve is left, one gives up, and
// its end frees a slot for the others: they keep waiting that long before
// another one gives up.
constexpr int64_t kGiveUpSpacing = 300000000;
// A thread counts itself done a moment before it has ended and given its
// task back; on a loaded machine that moment can be long. So nobody gives up
// until the stage has been still for this long.
constexpr int64_t kStillBeforeGivingUp = 1000000000;

int64_t Now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

// The reserve of the running stage.
struct Reserve {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;                     // a reserve thread is waiting to be released
  int64_t last_give_up = INT64_MIN / 2;  // monotonic nanoseconds
};

Reserve& TheReserve() {
  static Reserve r;
  return r;
}

// Ends a held reserve; true when there was one.
bool ReleaseReserve() noexcept {
  Reserve& r = TheReserve();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.held) return false;
  r.held = false;
  r.cv.notify_all();
  return true;
}

// For a caller that nothing else can free a slot for: true when it is the
// one to give up now. Otherwise the reserve is released, or someone gave up
// a moment ago: either frees a slot soon.
bool ShouldGiveUp(int64_t now) noexcept {
  Reserve& r = TheReserve();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.held) {
    r.held = false;
    r.cv.notify_all();
    r.last_give_up = now;
    return false;
  }
  if (now - last_change.load() < kStillBeforeGivingUp) return false;
  if (now - r.last_give_up < kGiveUpSpacing) return false;
  r.last_give_up = now;
  return true;
}

void* ReserveMain(void*) {
  Reserve& r = TheReserve();
  std::unique_lock<std::mutex> lock(r.mu);
  r.cv.wait(lock, [&r] { return !r.held; });
  return nullptr;
}

}  // namespace

void ActionThreadStarted() noexcept { running.fetch_add(1); }

void ActionThreadDone() noexcept {
  last_change.store(Now());
  running.fetch_sub(1);
  events.fetch_add(1);
}

bool SlotWanted() noexcept { return waiting.load() > 0; }

uint64_t SlotWaitsSoFar() noexcept { return waits.load(); }

uint64_t SlotEvents() noexcept { return events.load(); }

void ChildStarted() noexcept {
  last_change.store(Now());
  events.fetch_add(1);
}

bool IsSlotShortage(int errnum) noexcept {
  return errnum == EAGAIN || errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM;
}

bool MemoryHeadroom() noexcept {
  void* p =
      ::mmap(nullptr, kHeadroom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, kHeadroom);
  return true;
}

void LimitAllocatorArenas() noexcept {
#ifdef M_ARENA_MAX
  static const bool done = mallopt(M_ARENA_MAX, 4) != 0;
  (void)done;
#endif
}

SlotReserve::SlotReserve() noexcept {
  Reserve& r = TheReserve();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.held = true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#ifdef HALTWATCH_SANITIZER
  pthread_attr_setstacksize(&attr, 1 << 20);
#else
  pthread_attr_setstacksize(&attr, 64 << 10);
#endif
  pthread_t thread;
  started_ = pthread_create(&thread, &attr, ReserveMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (started_) {
    thread_ = thread;
  } else {
    ReleaseReserve();
  }
}

SlotReserve::~SlotReserve() {
  ReleaseReserve();
  if (started_) pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

SlotWait::~SlotWait() { Granted(); }

void SlotWait::Granted() noexcept {
  if (!registered_) return;
  registered_ = false;
  pause_nanos_ = 1000000;
  waiting.fetch_sub(1);
}

bool SlotWait::Pause() noexcept {
  if (!registered_) {
    registered_ = true;
    waiting.fetch_add(1);
    waits.fetch_add(1);
    events.fetch_add(1);
  }
  // Every running thread that waits too (this one included) frees nothing.
  if (running.load() - waiting.load() <= 0 && ShouldGiveUp(Now())) return false;
  SleepNanos(pause_nanos_);
  if (pause_nanos_ < kLongestPause) pause_nanos_ *= 2;
  return true;
}

}  // namespace haltwatch::platform
