#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/timing.h"

namespace haltwatch::platform {
namespace {

// How standard output is written without waiting.
enum class Mode {
  kDirect,       // never waits: /dev/null and the other memory devices
  kWriter,       // a regular file or another device: written by the writer thread
  kNonBlocking,  // our own non-blocking description of the pipe, FIFO or terminal
  kSocket,       // send with MSG_DONTWAIT
  kSmall,        // at most PIPE_BUF bytes, and only once poll says there is room
};

struct Message {
  ByteBuffer bytes;   // goes out first
  Text shared;        // then this, or else
  std::string owned;  // this
  size_t done = 0;    // bytes of the whole already written, the notice included
  // How many messages were dropped just before this one, said first.
  size_t dropped_before = 0;
  char notice[80];
  size_t notice_size = 0;

  std::string_view first() const { return {notice, notice_size}; }
  std::string_view second() const {
    return shared ? std::string_view(*shared) : std::string_view(owned);
  }
  size_t size() const { return notice_size + bytes.size() + second().size(); }
  // What the message costs the queue's bound: its bytes and its bookkeeping.
  size_t weight() const { return bytes.size() + second().size() + sizeof(Message); }
};

// A first-in first-out ring; growing moves the messages, never copies bytes.
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Message& at(size_t k) { return slots_[(head_ + k) % slots_.size()]; }
  Message& front() { return at(0); }
  void Pop() {
    slots_[head_] = Message();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  // Removes the message at `k`, keeping the order of the others.
  void Remove(size_t k) {
    for (; k > 0; --k) at(k) = std::move(at(k - 1));
    Pop();
  }
  void Push(Message&& m) {
    if (count_ == slots_.size()) Grow(slots_.empty() ? 16 : 2 * slots_.size());
    slots_[(head_ + count_) % slots_.size()] = std::move(m);
    ++count_;
  }
  // Grows by at least half again: a reserve per stage while the writer
  // lags must not move the whole queue each time.
  void Reserve(size_t more) {
    if (slots_.size() - count_ < more) Grow(std::max(count_ + more, slots_.size() * 3 / 2));
  }
  void Clear() {
    while (!empty()) Pop();
  }

 private:
  void Grow(size_t capacity) {
    std::vector<Message> bigger(capacity);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<Message> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct State {
  bool ready = false;
  Mode mode = Mode::kDirect;
  int fd = STDOUT_FILENO;  // where messages are written
  int own = -1;            // our reopened descriptor, if any
  // The queue, and in kWriter mode everything below it, is shared with the
  // writer thread under `mu`.
  std::mutex mu;
  std::condition_variable idle;  // the writer has left
  Ring queue;
  size_t weight = 0;  // of the messages queued
  bool writer_running = false;
  std::atomic<uint64_t> written{0};
  bool flush_registered = false;
};

// Never destroyed: the flush at exit runs after static destructors may have,
// and a writer thread stuck in a write may outlive main.
State& TheState() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* s = new (storage) State;
  return *s;
}

// /dev/null, /dev/zero, /dev/full and their kin never make a writer wait.
bool IsMemoryDevice(const struct stat& st) { return major(st.st_rdev) == 1; }

void Detect(State& s) {
  if (s.own >= 0) ::close(s.own);
  s.own = -1;
  s.fd = STDOUT_FILENO;
  s.mode = Mode::kDirect;
  s.ready = true;
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return;  // closed: every write fails and is dropped
  if (S_ISSOCK(st.st_mode)) {
    s.mode = Mode::kSocket;
    return;
  }
  const bool terminal = S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO);
  if (S_ISCHR(st.st_mode) && !terminal && IsMemoryDevice(st)) return;
  // No write to a file can be made not to wait: a file system that stops
  // answering (a network share whose cable was pulled) holds the writer.
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && !terminal)) {
    s.mode = Mode::kWriter;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !terminal) return;  // a folder, say: writes fail
  // A description of our own, so that O_NONBLOCK touches nobody else's; never
  // the controlling terminal of a session leader.
  const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    s.own = s.fd = fd;
    s.mode = Mode::kNonBlocking;
    return;
  }
  s.mode = Mode::kSmall;
}

State& Ready() {
  State& s = TheState();
  if (!s.ready) Detect(s);
  return s;
}

bool Writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// One write of what `iov` holds that does not wait (in kWriter mode, on the
// writer thread, one that may): the count written, or -1 with errno (EAGAIN:
// nothing goes out now).
ssize_t WriteOnce(State& s, iovec* iov, int count) {
  switch (s.mode) {
    case Mode::kDirect:
    case Mode::kWriter:
    case Mode::kNonBlocking:
      return ::writev(s.fd, iov, count);
    case Mode::kSocket: {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(s.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        s.mode = Mode::kSmall;
        errno = EAGAIN;
      }
      return n;
    }
    case Mode::kSmall: {
      if (!Writable(s.fd)) {
        errno = EAGAIN;
        return -1;
      }
      // A pipe that polls writable takes PIPE_BUF bytes without waiting.
      size_t room = PIPE_BUF;
      int used = 0;
      for (; used < count && room > 0; ++used) {
        if (iov[used].iov_len > room) iov[used].iov_len = room;
        room -= iov[used].iov_len;
      }
      return ::writev(s.fd, iov, used);
    }
  }
  return -1;
}

// What is left of the pieces from `done` on, in order.
int Pieces(const std::string_view (&pieces)[3], size_t done, iovec iov[3]) {
  int n = 0;
  for (std::string_view piece : pieces) {
    if (done >= piece.size()) {
      done -= piece.size();
      continue;
    }
    iov[n++] = {const_cast<char*>(piece.data() + done), piece.size() - done};
    done = 0;
  }
  return n;
}

enum class Wrote { kAll, kLater, kFailed };

// Writes from `*done` on as far as it goes out now.
Wrote WriteNow(State& s, const std::string_view (&pieces)[3], size_t* done) {
  const size_t total = pieces[0].size() + pieces[1].size() + pieces[2].size();
  while (*done < total) {
    iovec iov[3];
    const int n = Pieces(pieces, *done, iov);
    const ssize_t w = WriteOnce(s, iov, n);
    if (w > 0) {
      *done += static_cast<size_t>(w);
      s.written.fetch_add(static_cast<uint64_t>(w), std::memory_order_relaxed);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wrote::kLater;
    return Wrote::kFailed;
  }
  return Wrote::kAll;
}

Wrote WriteMessage(State& s, Message& m) {
  const std::string_view pieces[3] = {m.first(), m.bytes.view(), m.second()};
  return WriteNow(s, pieces, &m.done);
}

void SetNotice(Message& m, size_t dropped) {
  m.dropped_before += dropped;
  const int n =
      std::snprintf(m.notice, sizeof m.notice,
                    "%zu messages left out: standard output did not take them\n", m.dropped_before);
  m.notice_size = n > 0 ? std::min(static_cast<size_t>(n), sizeof m.notice - 1) : 0;
}

// Queues `m`, first dropping the oldest messages not yet begun until it
// fits; the message after those dropped says how many went.
void Enqueue(State& s, Message&& m) {
  const size_t weight = m.weight();
  while (s.weight + weight > kOutputQueueBytes) {
    // A message begun must be finished, or the reader gets half of it.
    size_t k = 0;
    if (k < s.queue.size() && s.queue.at(k).done > 0) ++k;
    if (k >= s.queue.size()) break;
    const size_t dropped = s.queue.at(k).dropped_before + 1;
    s.weight -= s.queue.at(k).weight();
    s.queue.Remove(k);
    SetNotice(k < s.queue.size() ? s.queue.at(k) : m, dropped);
  }
  s.queue.Push(std::move(m));
  s.weight += weight;
}

Message PopFront(State& s) {
  Message m = std::move(s.queue.front());
  s.queue.Pop();
  s.weight -= m.weight();
  return m;
}

// The writer thread: it only writes, taking the messages in order, and ends
// once the queue is empty, so that it costs a task only while output waits.
void* WriterMain(void*) {
  State& s = TheState();
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.queue.empty()) {
    Message m = PopFront(s);
    lock.unlock();
    // It may wait as long as the file system does; nothing else waits on it.
    // A write error drops the message.
    (void)WriteMessage(s, m);
    m = Message();
    lock.lock();
  }
  s.writer_running = false;
  s.idle.notify_all();
  return nullptr;
}

// Starts the writer unless it runs; `mu` held. Where no thread can be had
// (no task left), the queue waits for the next message or flush to try again.
void StartWriter(State& s) {
  if (s.writer_running || s.queue.empty()) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // It needs little stack; every signal stays with the main thread.
  pthread_attr_setstacksize(&attr, size_t{256} << 10);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  s.writer_running = pthread_create(&thread, &attr, WriterMain, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
}

void FlushAtExit() { FlushOutput(kExitFlushIdleNanos); }

void RegisterFlush(State& s) {
  if (!s.flush_registered) s.flush_registered = std::atexit(FlushAtExit) == 0;
}

// Writes the message `first` then `second` as far as it goes out now; the
// rest is queued, kept by the Message that `keep` fills (whose pieces, bytes
// then text, hold the same bytes in the same order).
template <typename Keep>
void Emit(std::string_view first, std::string_view second, Keep keep) noexcept {
  State& s = Ready();
  try {
    if (s.mode == Mode::kWriter) {
      Message m;
      keep(m);
      std::lock_guard<std::mutex> lock(s.mu);
      Enqueue(s, std::move(m));
      RegisterFlush(s);
      StartWriter(s);
      return;
    }
    WriteQueuedOutput();
    size_t done = 0;
    if (s.queue.empty()) {
      const std::string_view pieces[3] = {{}, first, second};
      if (WriteNow(s, pieces, &done) != Wrote::kLater) return;
    }
    Message m;
    keep(m);
    m.done = done;
    Enqueue(s, std::move(m));
    RegisterFlush(s);
  } catch (...) {
    // No memory to keep it: the message is lost, never an action.
  }
}

// How long to wait for the reader at most before looking again: a small
// write may go out without poll saying so.
int WaitMillis(int64_t left) {
  return static_cast<int>(left / 1000000 < 50 ? left / 1000000 + 1 : 50);
}

}  // namespace

Text MakeText(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

void Print(std::string_view text) noexcept {
  Emit(text, {}, [&](Message& m) { m.owned.assign(text); });
}

void Print(const Text& text) noexcept {
  if (text) Emit(*text, {}, [&](Message& m) { m.shared = text; });
}

void PrintLine(std::string_view text) noexcept {
  // Two pieces, one message.
  Emit(text, "\n", [&](Message& m) {
    m.owned.reserve(text.size() + 1);
    m.owned.append(text).append("\n");
  });
}

void PrintBuffer(ByteBuffer bytes, std::string_view tail) noexcept {
  // The buffer is moved into the queue, never copied.
  Emit(bytes.view(), tail, [&](Message& m) {
    m.bytes = std::move(bytes);
    m.owned.assign(tail);
  });
}

void PrintError(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

void ReserveOutput(size_t count) noexcept {
  State& s = TheState();
  try {
    std::lock_guard<std::mutex> lock(s.mu);
    s.queue.Reserve(count);
  } catch (...) {
  }
}

bool OutputQueued() noexcept {
  State& s = Ready();
  // The writer thread's queue is not the main thread's to wait on.
  return s.mode != Mode::kWriter && !s.queue.empty();
}

int OutputFd() noexcept { return Ready().fd; }

void WriteQueuedOutput() noexcept {
  State& s = Ready();
  if (s.mode == Mode::kWriter) {
    std::lock_guard<std::mutex> lock(s.mu);
    StartWriter(s);
    return;
  }
  while (!s.queue.empty()) {
    if (WriteMessage(s, s.queue.front()) == Wrote::kLater) return;
    PopFront(s);  // written, or dropped by a write error
  }
}

void FlushOutput(int64_t idle_nanos) noexcept {
  State& s = Ready();
  uint64_t seen = s.written.load(std::memory_order_relaxed);
  int64_t last_progress = MonotonicNanos();
  for (;;) {
    int64_t now = MonotonicNanos();
    const uint64_t written = s.written.load(std::memory_order_relaxed);
    if (written != seen) {
      seen = written;
      last_progress = now;
    }
    const int64_t left = idle_nanos - (now - last_progress);
    if (s.mode == Mode::kWriter) {
      std::unique_lock<std::mutex> lock(s.mu);
      StartWriter(s);
      if (s.queue.empty() && !s.writer_running) return;
      if (left <= 0) {
        // The file takes nothing: the rest is dropped; a write that hangs
        // keeps only its own message.
        s.queue.Clear();
        s.weight = 0;
        return;
      }
      s.idle.wait_for(lock, std::chrono::milliseconds(WaitMillis(left)));
      continue;
    }
    WriteQueuedOutput();
    if (s.queue.empty()) return;
    if (left <= 0) {
      s.queue.Clear();  // the reader takes nothing: the rest is dropped
      s.weight = 0;
      return;
    }
    pollfd p{s.fd, POLLOUT, 0};
    ::poll(&p, 1, WaitMillis(left));
  }
}

void PrepareStandardStreams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  State& s = TheState();
  // The writer must be gone before the mode it writes in changes.
  if (s.ready) FlushOutput(kExitFlushIdleNanos);
  Detect(s);
}

}  // namespace haltwatch::platform
