#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace haltwatch::platform {
namespace {

// How standard output is written without waiting.
enum class Mode {
  kDirect,       // a regular file or a character device: it does not wait
  kNonBlocking,  // our own non-blocking description of the pipe, FIFO or terminal
  kSocket,       // send with MSG_DONTWAIT
  kSmall,        // at most PIPE_BUF bytes, and only once poll says there is room
};

struct Message {
  ByteBuffer bytes;   // goes out first
  Text shared;        // then this, or else
  std::string owned;  // this
  size_t done = 0;    // bytes of the whole already written

  std::string_view second() const {
    return shared ? std::string_view(*shared) : std::string_view(owned);
  }
  size_t size() const { return bytes.size() + second().size(); }
};

// A first-in first-out ring; growing moves the messages, never copies bytes.
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  Message& front() { return slots_[head_]; }
  void Pop() {
    slots_[head_] = Message();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void Push(Message&& m) {
    if (count_ == slots_.size()) Grow(slots_.empty() ? 16 : 2 * slots_.size());
    slots_[(head_ + count_) % slots_.size()] = std::move(m);
    ++count_;
  }
  void Reserve(size_t more) {
    if (slots_.size() - count_ < more) Grow(count_ + more);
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
  Ring queue;
  uint64_t written = 0;
  bool flush_registered = false;
};

// Never destroyed: the flush at exit runs after static destructors may have.
State& TheState() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* s = new (storage) State;
  return *s;
}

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
  if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !terminal)) return;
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

// One write of what `iov` holds that does not wait: the count written, or -1
// with errno (EAGAIN: nothing goes out now).
ssize_t WriteOnce(State& s, iovec* iov, int count) {
  switch (s.mode) {
    case Mode::kDirect:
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

// What is left of `bytes` then `text` from `done` on, as at most two pieces.
int Pieces(std::string_view bytes, std::string_view text, size_t done, iovec iov[2]) {
  int n = 0;
  if (done < bytes.size()) {
    iov[n++] = {const_cast<char*>(bytes.data() + done), bytes.size() - done};
    done = 0;
  } else {
    done -= bytes.size();
  }
  if (done < text.size()) iov[n++] = {const_cast<char*>(text.data() + done), text.size() - done};
  return n;
}

enum class Wrote { kAll, kLater, kFailed };

// Writes from `*done` on as far as it goes out now.
Wrote WriteNow(State& s, std::string_view bytes, std::string_view text, size_t* done) {
  const size_t total = bytes.size() + text.size();
  while (*done < total) {
    iovec iov[2];
    const int n = Pieces(bytes, text, *done, iov);
    const ssize_t w = WriteOnce(s, iov, n);
    if (w > 0) {
      *done += static_cast<size_t>(w);
      s.written += static_cast<uint64_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wrote::kLater;
    return Wrote::kFailed;
  }
  return Wrote::kAll;
}

void FlushAtExit() { FlushOutput(2 * int64_t{1000000000}); }

// Writes the message `first` then `second` as far as it goes out now; the
// rest is queued, kept by the Message that `keep` fills (whose pieces, bytes
// then text, hold the same bytes in the same order).
template <typename Keep>
void Emit(std::string_view first, std::string_view second, Keep keep) noexcept {
  State& s = Ready();
  WriteQueuedOutput();
  size_t done = 0;
  if (s.queue.empty()) {
    if (WriteNow(s, first, second, &done) != Wrote::kLater) return;
  }
  try {
    Message m;
    keep(m);
    m.done = done;
    s.queue.Push(std::move(m));
    if (!s.flush_registered) s.flush_registered = std::atexit(FlushAtExit) == 0;
  } catch (...) {
    // No memory to keep it: the message is lost, never an action.
  }
}

int64_t MonotonicNanos() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
  try {
    TheState().queue.Reserve(count);
  } catch (...) {
  }
}

bool OutputQueued() noexcept { return !TheState().queue.empty(); }

int OutputFd() noexcept { return Ready().fd; }

void WriteQueuedOutput() noexcept {
  State& s = Ready();
  while (!s.queue.empty()) {
    Message& m = s.queue.front();
    if (WriteNow(s, m.bytes.view(), m.second(), &m.done) == Wrote::kLater) return;
    s.queue.Pop();  // written, or dropped by a write error
  }
}

void FlushOutput(int64_t idle_nanos) noexcept {
  State& s = Ready();
  uint64_t seen = s.written;
  int64_t last_progress = MonotonicNanos();
  for (;;) {
    WriteQueuedOutput();
    if (s.queue.empty()) return;
    const int64_t now = MonotonicNanos();
    if (s.written != seen) {
      seen = s.written;
      last_progress = now;
    } else if (now - last_progress >= idle_nanos) {
      s.queue.Clear();  // the reader takes nothing: the rest is dropped
      return;
    }
    const int64_t left = idle_nanos - (now - last_progress);
    pollfd p{s.fd, POLLOUT, 0};
    // At most 50 ms at a time: a small write may go out without poll saying so.
    ::poll(&p, 1, static_cast<int>(left / 1000000 < 50 ? left / 1000000 + 1 : 50));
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
  Detect(TheState());
}

void ResetOutputForTesting() { Detect(TheState()); }

}  // namespace haltwatch::platform
