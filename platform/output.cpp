#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace haltwatch::platform {
namespace {

// One queued message: the bytes of `buffer`, then `size` bytes stored right
// after the node itself.
struct Node {
  Node* next = nullptr;
  ByteBuffer buffer;
  size_t size = 0;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

Node* NewNode(std::string_view a, std::string_view b) noexcept {
  void* p = ::operator new(sizeof(Node) + a.size() + b.size(), std::nothrow);
  if (p == nullptr) return nullptr;
  Node* n = new (p) Node;
  if (!a.empty()) std::memcpy(n->text(), a.data(), a.size());
  if (!b.empty()) std::memcpy(n->text() + a.size(), b.data(), b.size());
  n->size = a.size() + b.size();
  return n;
}

void DeleteNode(Node* n) noexcept {
  n->~Node();
  ::operator delete(n);
}

// Never destroyed: a writer may still be blocked in a write while the
// process ends.
struct Queue {
  std::mutex mu;                  // the list and the flags below
  std::condition_variable moved;  // a message went out or the writer stopped
  Node* head = nullptr;
  Node* tail = nullptr;
  bool writing = false;         // the writer holds a message it has not finished
  bool writer_running = false;  // a writer thread exists
  bool flush_registered = false;
  std::mutex write_mu;  // held for every write to a standard stream
  std::atomic<uint64_t> written{0};
};

// Built in static storage: a first message (the armed switch's poll loop
// has begun) must cost no allocation.
Queue& TheQueue() {
  alignas(Queue) static unsigned char storage[sizeof(Queue)];
  static Queue* q = new (storage) Queue;
  return *q;
}

#ifdef HALTWATCH_SANITIZER
constexpr size_t kWriterStackSize = 4 << 20;
#else
constexpr size_t kWriterStackSize = 128 << 10;
#endif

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
    TheQueue().written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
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

void WriteNode(Node* n) {
  iovec iov[2] = {{const_cast<char*>(n->buffer.view().data()), n->buffer.size()},
                  {n->text(), n->size}};
  std::lock_guard<std::mutex> lock(TheQueue().write_mu);
  WriteLocked(STDOUT_FILENO, iov, 2);
}

// True when standard output takes a short message now without waiting: a
// pipe with a free slot, a file, a terminal with room. A descriptor in error
// answers at once too (the write then fails and the message is dropped).
bool TakesShortMessageNow() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Writes queued messages until the queue is empty; `lock` holds q.mu.
void DrainLocked(Queue& q, std::unique_lock<std::mutex>& lock) {
  while (q.head != nullptr) {
    Node* n = q.head;
    q.head = n->next;
    if (q.head == nullptr) q.tail = nullptr;
    q.writing = true;
    lock.unlock();
    WriteNode(n);
    DeleteNode(n);
    lock.lock();
    q.writing = false;
    q.moved.notify_all();
  }
}

void* WriterMain(void*) {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> lock(q.mu);
  DrainLocked(q, lock);
  // Ends when idle, so that an armed switch is one thread again.
  q.writer_running = false;
  q.moved.notify_all();
  return nullptr;
}

void FlushAtExit() { FlushOutput(2 * int64_t{1000000000}); }

// Starts a writer for the queue; `lock` holds q.mu. Without a thread the
// caller writes the queue itself.
void StartWriterLocked(Queue& q, std::unique_lock<std::mutex>& lock) {
  if (q.writer_running) return;
  if (!q.flush_registered) q.flush_registered = std::atexit(FlushAtExit) == 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWriterStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  q.writer_running = pthread_create(&thread, &attr, WriterMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!q.writer_running && !q.writing) DrainLocked(q, lock);
}

// Writes the message from the caller: the bytes first, then a and b.
void WriteNow(std::string_view a, std::string_view b, const ByteBuffer* bytes) noexcept {
  std::string_view c = bytes == nullptr ? std::string_view() : bytes->view();
  iovec iov[3] = {{const_cast<char*>(c.data()), c.size()},
                  {const_cast<char*>(a.data()), a.size()},
                  {const_cast<char*>(b.data()), b.size()}};
  std::lock_guard<std::mutex> write_lock(TheQueue().write_mu);
  WriteLocked(STDOUT_FILENO, iov, 3);
}

void Emit(std::string_view a, std::string_view b, ByteBuffer* bytes) noexcept {
  Queue& q = TheQueue();
  const size_t total = a.size() + b.size() + (bytes == nullptr ? 0 : bytes->size());
  {
    std::unique_lock<std::mutex> lock(q.mu);
    // Nothing before it: a short message goes out from here, whole (a pipe
    // with a free slot takes up to PIPE_BUF bytes without waiting).
    if (q.head == nullptr && !q.writing && total <= PIPE_BUF && TakesShortMessageNow()) {
      WriteNow(a, b, bytes);
      return;
    }
  }
  Node* n = NewNode(a, b);
  if (n == nullptr) {
    // No memory for the queue: out at once, and possibly out of turn.
    WriteNow(a, b, bytes);
    return;
  }
  if (bytes != nullptr) n->buffer = std::move(*bytes);
  std::unique_lock<std::mutex> lock(q.mu);
  if (q.tail == nullptr) {
    q.head = n;
  } else {
    q.tail->next = n;
  }
  q.tail = n;
  StartWriterLocked(q, lock);
}

}  // namespace

void WriteWhole(int fd, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  // Standard error has a lock of its own: a writer stuck on standard output
  // must not hold it up.
  static std::mutex other_mu;
  std::lock_guard<std::mutex> lock(fd == STDOUT_FILENO ? TheQueue().write_mu : other_mu);
  WriteLocked(fd, iov, 2);
}

void Print(std::string_view text) noexcept { Emit(text, {}, nullptr); }

void PrintLine(std::string_view text) noexcept { Emit(text, "\n", nullptr); }

void PrintBuffer(ByteBuffer bytes, std::string_view tail) noexcept { Emit({}, tail, &bytes); }

void PrintError(std::string_view text) { WriteWhole(STDERR_FILENO, text); }

void FlushOutput(int64_t idle_nanos) noexcept {
  Queue& q = TheQueue();
  const auto idle_limit = std::chrono::nanoseconds(idle_nanos);
  std::unique_lock<std::mutex> lock(q.mu);
  uint64_t seen = q.written.load(std::memory_order_relaxed);
  auto last_progress = std::chrono::steady_clock::now();
  while (q.head != nullptr || q.writing) {
    const uint64_t now_written = q.written.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (now_written != seen) {
      seen = now_written;
      last_progress = now;
    } else if (now - last_progress >= idle_limit) {
      return;  // the reader takes nothing: the rest is dropped
    }
    q.moved.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void PrepareStandardStreams() {
  // The queue and its locks are made now, so that the first message (an
  // armed switch's) costs no allocation, even a sanitizer's own.
  Queue& q = TheQueue();
  { std::lock_guard<std::mutex> lock(q.mu); }
  { std::lock_guard<std::mutex> lock(q.write_mu); }
  q.written.fetch_add(0, std::memory_order_relaxed);
  (void)TakesShortMessageNow();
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
