#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"

extern char** environ;

namespace haltwatch::platform {
namespace {

constexpr int kPipeSize = 1 << 20;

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

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
 public:
  // `out_fd` becomes the child's standard output; -1 means /dev/null.
  explicit SpawnSetup(int out_fd) {
    posix_spawn_file_actions_init(&actions_);
    // The pipe goes first: should it have landed on 0 or 2, the opens below
    // must not overwrite it before it is copied.
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard error is never shown, so it is never read either: a child
    // writing without end can never block on it.
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors inherited from our own parent lack close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);

    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    // Every bit, not sigfillset: that leaves out libc's internal signals,
    // which the child would then get ignored.
    std::memset(&all, 0xff, sizeof all);
    // We ignore SIGPIPE and may run with signals blocked; children get the
    // defaults.
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number. A child whose exec failed has already
  // been reaped by posix_spawn.
  int Spawn(pid_t* pid, const std::string& path, char* const argv[]) {
    // A tasks limit reached by the other actions of a stage eases as their
    // children end: retry for a few seconds before giving up.
    int64_t pause = 1000000;
    int64_t waited = 0;
    for (;;) {
      int rc = posix_spawn(pid, path.c_str(), &actions_, &attr_, argv, environ);
      if (rc != EAGAIN || waited >= 5 * kNanosPerSecond) return rc;
      SleepNanos(pause);
      waited += pause;
      if (pause < 100000000) pause *= 2;
    }
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Error Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
  }
  return WaitStatusError(status);
}

// Reads `fd` to end of file, reading straight into the buffer's spare room.
int ReadAll(int fd, ByteBuffer* out) {
  for (;;) {
    size_t room = 0;
    char* spare = out->Spare(&room);
    if (spare == nullptr) return errno;
    ssize_t n = ::read(fd, spare, room);
    if (n > 0) {
      out->Commit(static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// Starts the program; on success *pid is the running child.
Error Start(const std::string& program, const std::vector<std::string>& args, int out_fd,
            pid_t* pid) {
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
  int rc = setup.Spawn(pid, path.value(), argv.data());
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
  pid_t pid;
  if (Error err = Start(program, args, -1, &pid)) return err;
  return Wait(pid);
}

Result<ByteBuffer> RunCollect(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return StartError(program, errno);
  // A larger pipe lets a child that writes much run longer between our
  // reads. Refused beyond the user's limit, which changes nothing else.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
  pid_t pid;
  Error err = Start(program, args, fds[1], &pid);
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return err;
  }
  ByteBuffer out;
  int read_err = ReadAll(fds[0], &out);
  // Closed before the wait: a child still writing after a failed read gets
  // EPIPE instead of blocking for ever.
  ::close(fds[0]);
  if (Error wait_err = Wait(pid)) return wait_err;
  if (read_err != 0) return Error("read output: " + ErrnoText(read_err));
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
