#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/slots.h"

extern char** environ;

namespace haltwatch::platform {
namespace {

constexpr int kPipeSize = 1 << 20;
// How long output may still come once the program itself has ended: only a
// descendant holding the pipe keeps it open longer.
constexpr int kGraceMillis = 1000;
// How often a read that waits checks whether the program has ended.
constexpr int kEndCheckMillis = 100;

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error ExecError(std::string_view name, std::string_view reason) {
  std::string text = "exec: \"";
  text.append(name).append("\": ").append(reason);
  return Error(std::move(text));
}

Error StartError(std::string_view path, int errnum) {
  std::string text = "fork/exec ";
  text.append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(text));
}

// What the lookup accepts: no directory, and executable for our effective ids.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Owns the spawn attributes and file actions of one start. A call that fails
// fails the start: a child without its streams, its mask or its closed
// descriptors must never run.
class SpawnSetup {
 public:
  // `out_fd` becomes the child's standard output; -1 means /dev/null.
  explicit SpawnSetup(int out_fd) {
    actions_made_ = Check(posix_spawn_file_actions_init(&actions_));
    if (!actions_made_) return;
    // The pipe goes first: should it have landed on 0 or 2, the opens below
    // must not overwrite it before it is copied.
    if (out_fd >= 0) {
      Check(posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO));
    } else {
      Check(posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    }
    Check(posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    // Standard error is never shown, so it is never read either: a child
    // writing without end can never block on it.
    Check(posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    // Descriptors inherited from our own parent lack close-on-exec.
    Check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));

    attr_made_ = Check(posix_spawnattr_init(&attr_));
    if (!attr_made_) return;
    sigset_t none, all;
    sigemptyset(&none);
    // Every bit, not sigfillset: that leaves out libc's internal signals,
    // which the child would then get ignored.
    std::memset(&all, 0xff, sizeof all);
    // We ignore SIGPIPE and may run with signals blocked; children get the
    // defaults.
    Check(posix_spawnattr_setsigmask(&attr_, &none));
    Check(posix_spawnattr_setsigdefault(&attr_, &all));
    Check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnSetup() {
    if (attr_made_) posix_spawnattr_destroy(&attr_);
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number: the first of the setup, else the
  // spawn's. A child whose exec failed has already been reaped by
  // posix_spawn.
  int Spawn(pid_t* pid, const std::string& path, char* const argv[], SlotWait* wait) {
    if (setup_err_ != 0) return setup_err_;
    for (;;) {
      int rc = posix_spawn(pid, path.c_str(), &actions_, &attr_, argv, environ);
      if (rc == 0) {
        ChildStarted();
        // Its child running, this caller is one that will free a slot.
        wait->Granted();
      }
      // A limit reached by the other actions of the stage eases as they end.
      if (!IsSlotShortage(rc) || !wait->Pause()) return rc;
    }
  }

 private:
  // Keeps the first error; true when `rc` is none.
  bool Check(int rc) {
    if (rc != 0 && setup_err_ == 0) setup_err_ = rc;
    return rc == 0;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_made_ = false;
  bool attr_made_ = false;
  int setup_err_ = 0;
};

Error Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
  }
  return WaitStatusError(status);
}

// Reads and drops a descendant's leftovers until it closes the pipe, so that
// it neither blocks on a full pipe nor dies of a closed one.
void* DrainMain(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char sink[16384];
  for (;;) {
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
  return nullptr;
}

void DrainInBackground(int fd) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#ifdef HALTWATCH_SANITIZER
  pthread_attr_setstacksize(&attr, 4 << 20);
#else
  pthread_attr_setstacksize(&attr, 64 << 10);
#endif
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  if (pthread_create(&thread, &attr, DrainMain, arg) != 0) ::close(fd);
  pthread_attr_destroy(&attr);
}

// Waits for `pid` without blocking; true once it has ended (*status set).
bool Reaped(pid_t pid, int* status, Error* err) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) {
      *err = Error("wait: " + ErrnoText(errno));
      return true;
    }
  }
}

// What reading a program's output came to.
struct Collected {
  int read_err = 0;    // the read's own failure, or 0
  bool ended = false;  // the program was reaped while reading
  int status = 0;
  Error wait_err;
};

// Reads `fd` into `out` until end of file, straight into the buffer's spare
// room. Once the program has ended, the end of file gets a short grace; after
// it, a descendant that still holds the pipe keeps it to itself and the pipe
// is drained in the background. Takes `fd` over.
Collected ReadOutput(int fd, pid_t pid, ByteBuffer* out) {
  Collected c;
  int64_t grace_left = kGraceMillis;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int timeout = c.ended ? static_cast<int>(std::min<int64_t>(grace_left, kEndCheckMillis))
                                : kEndCheckMillis;
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) {
      c.read_err = errno;
      break;
    }
    if (r > 0) {
      size_t room = 0;
      char* spare = out->Spare(&room);
      if (spare == nullptr) {
        c.read_err = errno;
        break;
      }
      ssize_t n = ::read(fd, spare, room);
      if (n > 0) {
        out->Commit(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        ::close(fd);
        return c;
      }
      if (errno != EINTR) {
        c.read_err = errno;
        break;
      }
      continue;
    }
    if (r == 0) {
      if (!c.ended) {
        c.ended = Reaped(pid, &c.status, &c.wait_err);
      } else if ((grace_left -= timeout) <= 0) {
        DrainInBackground(fd);
        return c;
      }
    }
  }
  // Closed before the wait: a child still writing after a failed read gets
  // EPIPE instead of blocking for ever.
  ::close(fd);
  return c;
}

// Starts the program; on success *pid is the running child.
Error Start(const std::string& program, const std::vector<std::string>& args, int out_fd,
            pid_t* pid, SlotWait* wait) {
  // The kernel cannot take a text with a NUL byte; cutting it short there
  // would run something else.
  if (HasNul(program)) return StartError(program, EINVAL);
  Result<std::string> path = FindProgram(program, std::getenv("PATH"));
  if (!path.ok()) return path.error();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    if (HasNul(arg)) return StartError(path.value(), EINVAL);
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  SpawnSetup setup(out_fd);
  int rc = setup.Spawn(pid, path.value(), argv.data(), wait);
  if (rc != 0) return StartError(path.value(), rc);
  return {};
}

}  // namespace

Result<std::string> FindProgram(const std::string& name, const char* search_path) {
  if (name.find('/') != std::string::npos) return name;
  // Unset or empty: no directories at all.
  std::string_view list = search_path == nullptr ? "" : search_path;
  size_t start = 0;
  while (!list.empty()) {
    size_t end = list.find(':', start);
    std::string_view entry = list.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate.append("/").append(name);
    if (IsExecutable(candidate)) {
      // A hit in the working directory (or one relative to it) is refused:
      // what runs must not depend on where we were started.
      if (entry.empty() || entry[0] != '/') {
        return ExecError(name, "cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ExecError(name, "executable file not found in $PATH");
}

Error RunPlain(const std::string& program, const std::vector<std::string>& args) {
  SlotWait wait;
  pid_t pid;
  if (Error err = Start(program, args, -1, &pid, &wait)) return err;
  return Wait(pid);
}

Result<ByteBuffer> RunCollect(const std::string& program, const std::vector<std::string>& args) {
  SlotWait wait;
  int fds[2];
  while (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    if (!IsSlotShortage(err) || !wait.Pause()) return StartError(program, err);
  }
  // A larger pipe lets a child that writes much run longer between our
  // reads. Refused beyond the user's limit, which changes nothing else.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
  pid_t pid;
  Error err = Start(program, args, fds[1], &pid, &wait);
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return err;
  }
  ByteBuffer out;
  Collected c = ReadOutput(fds[0], pid, &out);
  Error wait_err = c.ended ? c.wait_err : Wait(pid);
  // A failed read is what went wrong, whatever the child then died of.
  if (c.read_err != 0) return Error("read output: " + ErrnoText(c.read_err));
  if (wait_err) return wait_err;
  if (c.ended) {
    if (Error status_err = WaitStatusError(c.status)) return status_err;
  }
  return out;
}

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("wait status " + std::to_string(status));
}

std::string SignalDescription(int signal) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  if (signal > 0 && signal < kCount) return kNames[signal];
  return "signal " + std::to_string(signal);
}

}  // namespace haltwatch::platform
