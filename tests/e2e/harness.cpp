#include "e2e/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace haltwatch::testing {
namespace {

// Names are unique in the map, and removals come before additions, so a name listed in both
// unset_env and env ends up set.
std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

// The pointers refer into texts, which must stay alive and unchanged until the spawn. The closing
// null ends the array, as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

pid_t Start(const std::vector<std::string>& argv, const RunOptions& options, int* out_fd,
            int* err_fd) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The dup2 copies on 0, 1 and 2 lose the close-on-exec flag, while the original pipe ends vanish
  // at exec. Otherwise the child would hold the write end of its own stdin and never see end of
  // file there.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so both are reset to keep the test runner's own
  // signal setup out of the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child leader of a new process group whose id is its pid. That is what lets
  // kill(-pid_) reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnv(options);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno, so rc is what strerror gets below.
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the write ends, or read would never report end of file and
  // Finish would run into its deadline.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    close(in[1]);
    throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
  }
  // Small inputs only; a large one would need to be pumped with the output.
  if (!options.stdin_data.empty()) {
    ssize_t ignored = write(in[1], options.stdin_data.data(), options.stdin_data.size());
    (void)ignored;
  }
  // Closing gives the child end of file after the input, or at once when stdin_data is empty.
  close(in[1]);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string HaltwatchBin() { return HALTWATCH_BIN; }

RunOptions Within(double seconds) {
  RunOptions options;
  options.timeout_seconds = seconds;
  return options;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  Background child(argv, options);
  return child.Finish(options.timeout_seconds);
}

RunResult RunHaltwatch(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{HaltwatchBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

// The clock starts before the spawn, so the timeout and the reported seconds both include starting
// the program.
Background::Background(const std::vector<std::string>& argv, const RunOptions& options)
    : start_(std::chrono::steady_clock::now()) {
  pid_ = Start(argv, options, &out_fd_, &err_fd_);
}

Background::~Background() {
  // After Finish pid_ is -1, and negating it would signal process group 1, hence the guard. A
  // child that was never finished is killed with its group and reaped, so no zombie remains.
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Waits for either stream and does at most one read on each. Serving both together keeps the child
// from blocking on a full stderr pipe while only stdout is read. poll skips negative descriptors,
// so closed streams cost nothing.
void Background::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[65536];
  int* fdp[2] = {&out_fd_, &err_fd_};
  std::string* dst[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A hangup must count as ready: once the writers are gone and the pipe is empty, POLLHUP can
    // arrive without POLLIN, and only the read that returns 0 closes the stream.
    if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(*fdp[i], buf, sizeof buf);
    if (n > 0) {
      dst[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      close(*fdp[i]);
      *fdp[i] = -1;
    }
  }
}

// Searches all stdout gathered so far and consumes nothing, so text that was already seen matches
// at once. Stderr is drained but not searched. The timeout runs from this call, unlike the one in
// Finish.
bool Background::WaitForOutput(const std::string& text, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (out_.find(text) == std::string::npos) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    // Mark closed streams so poll ignores them.
    Pump(static_cast<int>(std::min<long>(left, 100)));
  }
  return true;
}

// Drains both streams until they close, then waits for the exit. The deadline counts from start_:
// with a timeout of 5 and 3 seconds already spent in WaitForOutput, 2 remain. Call it once, since
// it moves the output out and clears pid_.
RunResult Background::Finish(double timeout_seconds) {
  RunResult r;
  auto deadline = start_ + std::chrono::duration<double>(timeout_seconds);
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // This can also happen after the child itself has exited, if a descendant still holds a pipe
    // open.
    if (left <= 0) {
      r.timed_out = true;
      kill(-pid_, SIGKILL);
      break;
    }
    Pump(static_cast<int>(std::min<long>(left, 200)));
  }
  int status = 0;
  // Streams may close before the child ends (it closed them itself).
  for (;;) {
    // WNOHANG keeps the deadline in force for a child that closed its streams but runs on.
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(2000);
  }
  // The pid may be reused once reaped, so the destructor must not signal it.
  pid_ = -1;
  r.seconds = Since(start_);
  // Exit code 3 gives status 3, while a child ended by the timeout kill gives signal 9.
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  r.out = std::move(out_);
  r.err = std::move(err_);
  return r;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/haltwatch-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the folder with mode 0700; this lets other users enter and read it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable again so that a test's chmod cannot keep it.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test keeps permission changes away from targets
    // outside the tree. The change happens before increment descends into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // Close-on-exec: a program another thread starts meanwhile must not hold
  // this one open for writing, or running it fails with "text file busy".
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // Setting the mode last makes it independent of the umask and allows read-only files.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// A file that cannot be opened yields an empty string, which PidsCgroupRoot relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A final newline adds no empty line, but inner blank lines are kept: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string PidsCgroupRoot() {
  if (access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) return "/sys/fs/cgroup/pids";
  std::string controllers = ReadFile("/sys/fs/cgroup/cgroup.subtree_control");
  if (controllers.find("pids") != std::string::npos &&
      access("/sys/fs/cgroup/cgroup.procs", W_OK) == 0) {
    return "/sys/fs/cgroup";
  }
  return "";
}

TasksLimit::TasksLimit(const std::string& name, int max) {
  const std::string root = PidsCgroupRoot();
  if (root.empty()) {
    why_not_ = "no writable pids cgroup (needs root and the pids controller)";
    return;
  }
  const std::string group = root + "/haltwatch-" + name + "-" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) {
    why_not_ = "cannot create " + group;
    return;
  }
  // Set only once mkdir has succeeded, so the destructor removes only a group this object created.
  group_ = group;
  std::ofstream(group_ + "/pids.max") << max;
}

TasksLimit::~TasksLimit() {
  // The kernel refuses to remove a group that still has live processes.
  if (!group_.empty()) rmdir(group_.c_str());
}

// The word after the script becomes $0, here the group path, and args become $1 onwards. The shell
// joins the group before running command, so everything it starts counts towards the limit. Needs
// a non-empty group_.
RunResult TasksLimit::Run(const std::string& command, const std::vector<std::string>& args,
                          const RunOptions& options) const {
  std::vector<std::string> argv{"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && " + command, group_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

std::string TasksLimit::Events() const { return ReadFile(group_ + "/pids.events"); }

std::string ConfigurationMd() {
  return ReadFile(std::string(HALTWATCH_SOURCE_DIR) + "/docs/configuration.md");
}

FakePrograms::FakePrograms(const std::vector<std::string>& recorders) {
  std::filesystem::create_directory(bin());
  for (const auto& name : recorders) Add(name, "echo \"" + name + " $*\" >> " + log() + "\n");
}

std::string FakePrograms::Add(const std::string& name, const std::string& body, int mode) const {
  return dir.Write("bin/" + name, "#!/bin/sh\n" + body, mode);
}

// options and actions are inserted as raw JSON, so callers must pass valid text. Empty options
// drop the key: type T with actions [] gives {"type":"T","actions":[]}.
std::string Entry(const std::string& type, const std::string& options, const std::string& actions) {
  std::string e = R"({"type":")";
  e.append(type).append("\"");
  if (!options.empty()) e.append(R"(,"options":)").append(options);
  return e.append(R"(,"actions":)").append(actions).append("}");
}

std::string TriggerConfig(const std::string& type, const std::string& options,
                          const std::string& actions) {
  std::string config = "[";
  return config.append(Entry(type, options, actions)).append("]");
}

// actions is a comma-separated list without brackets, and duration is raw JSON, so a string value
// needs its own quotes.
std::string TimeoutConfig(const std::string& actions, const std::string& duration) {
  std::string options = R"({"duration":)";
  std::string list = "[";
  return TriggerConfig("Timeout", options.append(duration).append("}"),
                       list.append(actions).append("]"));
}

namespace {

// Only value is escaped. Without a stage the key is left out; with stage 2 the object ends in
// ,"stage":2}.
std::string Action(const std::string& type, const std::string& option, const std::string& value,
                   std::optional<int64_t> stage) {
  std::string a = R"({"type":")";
  a.append(type)
      .append(R"(","options":{")")
      .append(option)
      .append("\":")
      .append(JsonString(value))
      .append("}");
  if (stage) a.append(R"(,"stage":)").append(std::to_string(*stage));
  return a.append("}");
}

}  // namespace

std::string PrintAction(const std::string& message, std::optional<int64_t> stage) {
  return Action("Print", "message", message, stage);
}

std::string CommandAction(const std::string& command, std::optional<int64_t> stage) {
  return Action("Command", "command", command, stage);
}

std::string GoneConfig(const std::string& type, const std::string& options) {
  std::string list = "[";
  return TriggerConfig(type, options, list.append(PrintAction("gone")).append("]"));
}

RunResult RunConfig(const std::string& config, std::vector<std::string> args,
                    const RunOptions& options) {
  // The folder must outlive the run; it is deleted only after the result has been produced.
  TempDir dir;
  args.push_back("-c");
  args.push_back(dir.Write("c.json", config));
  return RunHaltwatch(args, options);
}

RunResult RunActions(const std::string& actions, bool test_run, const RunOptions& options) {
  return RunConfig(TimeoutConfig(actions),
                   test_run ? std::vector<std::string>{"-t"} : std::vector<std::string>{}, options);
}

std::string OptionError(const std::string& option) {
  return "Error during config parsing: option " + option + " could not be parsed.\n";
}

std::string FiredByTimeout(const std::string& stage) {
  std::string out = kTimeoutFired;
  return out.append("Execute Stage 1\n").append(stage);
}

void ExpectFiredByTimeout(const RunResult& r, const std::string& stage) {
  EXPECT_EQ(r.out, FiredByTimeout(stage));
  EXPECT_EQ(r.err, "");
  // The expected exit status follows from the stage text: 1 if it contains this exact phrase,
  // spelling included, otherwise 0.
  EXPECT_EQ(r.status, stage.find("Error occured on Stage") == std::string::npos ? 0 : 1);
}

}  // namespace haltwatch::testing
