#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file.h"

extern char** environ;

namespace haltwatch::platform {
namespace {

// A larger pipe lets a child that writes much run longer between our reads.
constexpr int kPipeSize = 1 << 20;

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error ExecError(std::string_view name, std::string_view reason) {
  std::string text = "exec: \"";
  text.append(name).append("\": ").append(reason);
  return Error(std::move(text));
}

Error StartErrorAt(std::string_view path, int errnum) {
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
  int Spawn(pid_t* pid, const char* path, char* const argv[]) {
    if (setup_err_ != 0) return setup_err_;
    return posix_spawn(pid, path, &actions_, &attr_, argv, environ);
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

sigset_t wake_mask;
std::atomic<bool> wake_mask_set{false};

void OnChildEnd(int) {}

// A child's end must cut the loop's wait short even without a pidfd: SIGCHLD
// is caught (an ignored one would have the kernel reap our children) and kept
// blocked but while the loop waits.
void PrepareChildSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnChildEnd;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &chld, &wake_mask);
    sigdelset(&wake_mask, SIGCHLD);
    wake_mask_set.store(true, std::memory_order_release);
  });
}

// Our children that have not been reaped yet: the orphans that a reaper is
// given are all the others.
std::vector<pid_t>& Ours() {
  static std::vector<pid_t>* ours = new std::vector<pid_t>;
  return *ours;
}

bool IsOurs(pid_t pid) {
  const std::vector<pid_t>& ours = Ours();
  return std::find(ours.begin(), ours.end(), pid) != ours.end();
}

void Forget(pid_t pid) {
  std::vector<pid_t>& ours = Ours();
  auto at = std::find(ours.begin(), ours.end(), pid);
  if (at != ours.end()) {
    *at = ours.back();
    ours.pop_back();
  }
}

// Whether orphans are handed to us. Learnt at start, so that an armed
// trigger's pauses make no call for it.
const bool kReaper = [] {
  int subreaper = 0;
  return ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}();

// The descriptor limit we were started with, which children get back.
rlimit started_nofile{};
bool nofile_raised = false;

// What the kernel's OOM killer should weigh a child at: never below us, so
// that under a memory limit a child is killed before the switch. Below zero
// (a service's OOMScoreAdjust) children get the default back; otherwise they
// get the most, as raising needs no privilege and lowering ourselves would.
int ChildOomScoreAdj() {
  static const int value = [] {
    int own = 0;
    if (FILE* f = std::fopen("/proc/self/oom_score_adj", "re")) {
      if (std::fscanf(f, "%d", &own) != 1) own = 0;
      std::fclose(f);
    }
    return own < 0 ? 0 : 1000;
  }();
  return value;
}

// Whether /proc shows our own PID namespace: in one of its own without a
// /proc of its own (unshare --pid without --mount-proc), /proc/PID would be
// another process of the parent namespace.
const bool kProcIsOurs = [] {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::strtol(link, nullptr, 10) == ::getpid();
}();

// Right after the start, before the child can have allocated much: its OOM
// weight and the descriptor limit it would have had without us. Best effort:
// a child that already ended, or became another user's, keeps what it has.
void AdjustChild(pid_t pid) {
  if (nofile_raised) (void)::prlimit(pid, RLIMIT_NOFILE, &started_nofile, nullptr);
  if (!kProcIsOurs) return;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/oom_score_adj", static_cast<int>(pid));
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  char value[16];
  const int n = std::snprintf(value, sizeof value, "%d", ChildOomScoreAdj());
  (void)!::write(fd, value, static_cast<size_t>(n));
  ::close(fd);
}

class PosixSpawner : public Spawner {
 public:
  Attempt Start(const Program& program, Child* child) noexcept override {
    try {
      return StartChild(program, child);
    } catch (const std::bad_alloc&) {
      return Attempt{ENOMEM, {}};
    } catch (...) {
      return Attempt{0, Error("fork/exec " + program.name + ": internal error")};
    }
  }

  bool Reap(Child* child, int* status, Error* err) noexcept override {
    for (;;) {
      const pid_t r = ::waitpid(child->pid, status, WNOHANG);
      if (r == child->pid) break;
      if (r == 0) return false;
      if (errno == EINTR) continue;
      const int e = errno;
      try {
        *err = Error("wait: " + ErrnoText(e));
      } catch (...) {
        *err = Error("wait failed");
      }
      break;
    }
    if (child->pidfd >= 0) ::close(child->pidfd);
    Forget(child->pid);
    child->pidfd = -1;
    child->pid = -1;
    return true;
  }

 private:
  static Attempt StartChild(const Program& program, Child* child) {
    PrepareChildSignals();
    // The kernel cannot take a text with a NUL byte; cutting it short there
    // would run something else.
    if (HasNul(program.name)) return Attempt{0, StartErrorAt(program.name, EINVAL)};
    Result<std::string> path = FindProgram(program.name, std::getenv("PATH"));
    if (!path.ok()) return Attempt{0, path.error()};
    std::vector<char*> argv;
    argv.reserve(program.args.size() + 2);
    argv.push_back(const_cast<char*>(program.name.c_str()));
    for (const std::string& arg : program.args) {
      if (HasNul(arg)) return Attempt{0, StartErrorAt(path.value(), EINVAL)};
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Room to remember the child before it exists (once started it must be
    // known as ours), and before any descriptor that a throw would leak.
    if (Ours().size() == Ours().capacity()) Ours().reserve(std::max<size_t>(16, 2 * Ours().size()));
    int fds[2] = {-1, -1};
    if (program.collect) {
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        if (IsShortage(e)) return Attempt{e, {}};
        return Attempt{0, StartErrorAt(program.name, e)};
      }
      // Only our end: the child's stays blocking. A blocking end would hold
      // the whole loop in read() while a descendant keeps the pipe.
      if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        if (IsShortage(e)) return Attempt{e, {}};
        return Attempt{0, StartErrorAt(program.name, e)};
      }
      // Refused beyond the user's limit, which changes nothing else.
      (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
    }
    pid_t pid = -1;
    int rc;
    {
      SpawnSetup setup(fds[1]);
      rc = setup.Spawn(&pid, path.value().c_str(), argv.data());
    }
    if (fds[1] >= 0) ::close(fds[1]);
    if (rc != 0) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (IsShortage(rc)) return Attempt{rc, {}};
      return Attempt{0, StartErrorAt(path.value(), rc)};
    }
    child->pid = pid;
    Ours().push_back(pid);
    AdjustChild(pid);
    // Refused (an old kernel, a seccomp filter, no descriptor left): SIGCHLD
    // tells instead.
    child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child->pidfd < 0) child->pidfd = -1;
    child->out = fds[0];
    return Attempt{};
  }
};

}  // namespace

Spawner& SystemSpawner() {
  static PosixSpawner spawner;
  return spawner;
}

void RaiseDescriptorLimit() noexcept {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlimit started = rl;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  started_nofile = started;
  nofile_raised = true;
}

void ReapOthers() noexcept {
  if (!kReaper) return;
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    // Only looked at, so that one of ours is never taken from its own wait.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == 0) return;
    // Ours is reaped where it is watched; the orphans behind it wait for
    // the next look, which its end's signal brings.
    if (IsOurs(info.si_pid)) return;
    int status;
    if (::waitpid(info.si_pid, &status, WNOHANG) != info.si_pid) return;
  }
}

const sigset_t* ChildEndWakeMask() {
  return wake_mask_set.load(std::memory_order_acquire) ? &wake_mask : nullptr;
}

bool IsShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == EAGAIN || errnum == ENOMEM;
}

std::string ProgramPath(const Program& program) {
  if (HasNul(program.name)) return program.name;
  Result<std::string> path = FindProgram(program.name, std::getenv("PATH"));
  return path.ok() ? path.value() : program.name;
}

Error StartError(const Program& program, int errnum) {
  return StartErrorAt(ProgramPath(program), errnum);
}

Error NulByteError(const Program& program) {
  if (HasNul(program.name)) return StartErrorAt(program.name, EINVAL);
  bool nul = false;
  for (const std::string& arg : program.args) nul = nul || HasNul(arg);
  if (!nul) return {};
  Result<std::string> path = FindProgram(program.name, std::getenv("PATH"));
  if (!path.ok()) return {};
  return StartErrorAt(path.value(), EINVAL);
}

std::vector<std::string> SearchFolders(const char* search_path) {
  std::vector<std::string> folders;
  // Unset or empty: no directories at all.
  std::string_view list = search_path == nullptr ? "" : search_path;
  size_t start = 0;
  while (!list.empty()) {
    const size_t end = list.find(':', start);
    std::string_view entry = list.substr(start, end == std::string_view::npos ? end : end - start);
    folders.emplace_back(entry.empty() ? std::string_view(".") : entry);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folders;
}

Result<std::string> FindProgram(const std::string& name, const char* search_path) {
  if (name.find('/') != std::string::npos) return name;
  for (const std::string& folder : SearchFolders(search_path)) {
    const std::string candidate = folder + "/" + name;
    if (!IsExecutable(candidate)) continue;
    // A hit in the working directory (or one relative to it) is refused:
    // what runs must not depend on where we were started.
    if (folder[0] != '/') {
      return ExecError(name, "cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return ExecError(name, "executable file not found in $PATH");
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
